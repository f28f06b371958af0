#include "unitProcess.h"

#include "ErrorBox.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QHideEvent>
#include <QShowEvent>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

TfrmProcess* frmProcess = nullptr;

namespace {
constexpr int kLeft = 609;
constexpr int kTop = 414;
constexpr int kOuterWidth = 518;
constexpr int kOuterHeight = 347;

QTableWidgetItem* Cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return item;
}
} // namespace

TfrmProcess::TfrmProcess(const std::vector<std::string>& pendingStudies, QWidget* parent)
    : QWidget(parent, Qt::Window), pendingStudies_(pendingStudies) {
    setObjectName(QStringLiteral("frmProcess"));
    setWindowTitle(QStringLiteral("Actividad"));
    QFont compact = font(); // the layout is drawn for a compact 8-point face
    compact.setPixelSize(11);
    setFont(compact);

    ListView1 = new QTableWidget(0, 3, this);
    ListView1->setObjectName(QStringLiteral("ListView1"));
    ListView1->setHorizontalHeaderLabels(
        {QStringLiteral("Inicio"), QStringLiteral("UID"), QStringLiteral("Estado")});
    ListView1->setShowGrid(true);
    ListView1->verticalHeader()->hide();
    ListView1->verticalHeader()->setDefaultSectionSize(ListView1->fontMetrics().height() + 6);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView1->setWordWrap(false);
    QHeaderView* header = ListView1->horizontalHeader();
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Interactive);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::Interactive);
    ListView1->setColumnWidth(0, 100);
    ListView1->setColumnWidth(2, 100);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ListView1);

    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, [this] { Guarded([this] { Timer1Timer(); }); });

    // First placement; the window keeps whatever the user makes of it, since closing hides it.
    move(kLeft, kTop);
    resize(kOuterWidth, kOuterHeight);
}

void TfrmProcess::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Coming back from the minimised state is no new showing.
    if (event->spontaneous())
        return;
    if (!placed_) {
        placed_ = true;
        // The size given is the outer one; the frame is known only once the window is mapped.
        QTimer::singleShot(0, this, [this] {
            const QSize frame = frameGeometry().size() - geometry().size();
            if (!frame.isNull())
                resize(kOuterWidth - frame.width(), kOuterHeight - frame.height());
        });
    }
    Guarded([this] { FormShow(); });
}

void TfrmProcess::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        Guarded([this] { FormHide(); });
}

void TfrmProcess::closeEvent(QCloseEvent* event) {
    // Closing only hides the window (the framework's default for it); the timer stops here.
    Timer1->stop();
    event->accept();
}

void TfrmProcess::FormShow() {
    RefreshActivity();
    Timer1->start();
}

void TfrmProcess::FormHide() {
    Timer1->stop();
}

void TfrmProcess::Timer1Timer() {
    RefreshActivity();
}

void TfrmProcess::RefreshActivity() {
    // One repaint for the whole rebuild, also when it fails half-way.
    struct BulkUpdate {
        QWidget* view;
        explicit BulkUpdate(QWidget* v) : view(v) { view->setUpdatesEnabled(false); }
        ~BulkUpdate() { view->setUpdatesEnabled(true); }
    } bulk(ListView1);

    ListView1->setRowCount(0);
    const std::size_t count = pendingStudies_.size();
    ListView1->setRowCount(static_cast<int>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const int row = static_cast<int>(i);
        ListView1->setItem(row, 0, Cell(QString()));
        ListView1->setItem(row, 1, Cell(QString::fromLocal8Bit(pendingStudies_[i])));
        ListView1->setItem(row, 2, Cell(QStringLiteral("En proceso")));
    }
    // Fresh rows: nothing selected and no current cell (the user's choice is gone with them).
    ListView1->setCurrentIndex(QModelIndex());
}
