#include "app/ActivityWindow.h"

#include "widgets/ErrorBox.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QHideEvent>
#include <QShowEvent>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace App {

namespace {
constexpr int kLeft = 609;
constexpr int kTop = 414;
constexpr int kOuterWidth = 518;
constexpr int kOuterHeight = 347;

QTableWidgetItem* cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return item;
}
} // namespace

ActivityWindow::ActivityWindow(const std::vector<std::string>& pendingStudies, QWidget* parent)
    : QWidget(parent, Qt::Window), pendingStudies_(pendingStudies), studyList_(new QTableWidget(0, 3, this)),
      refreshTimer_(new QTimer(this)) {
    setObjectName(QStringLiteral("activityWindow"));
    setWindowTitle(QStringLiteral("Actividad"));
    QFont compact = font(); // the layout is drawn for a compact 8-point face
    compact.setPixelSize(11);
    setFont(compact);

    studyList_->setObjectName(QStringLiteral("studyList"));
    studyList_->setHorizontalHeaderLabels(
        {QStringLiteral("Inicio"), QStringLiteral("UID"), QStringLiteral("Estado")});
    studyList_->setShowGrid(true);
    studyList_->verticalHeader()->hide();
    studyList_->verticalHeader()->setDefaultSectionSize(studyList_->fontMetrics().height() + 6);
    studyList_->setSelectionBehavior(QAbstractItemView::SelectRows);
    studyList_->setSelectionMode(QAbstractItemView::SingleSelection);
    studyList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    studyList_->setWordWrap(false);
    QHeaderView* header = studyList_->horizontalHeader();
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Interactive);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::Interactive);
    studyList_->setColumnWidth(0, 100);
    studyList_->setColumnWidth(2, 100);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(studyList_);

    refreshTimer_->setObjectName(QStringLiteral("refreshTimer"));
    refreshTimer_->setInterval(1000);
    connect(refreshTimer_, &QTimer::timeout, this, [this] { Widgets::guarded([this] { refresh(); }); });

    // First placement; the window keeps whatever the user makes of it, since closing hides it.
    move(kLeft, kTop);
    resize(kOuterWidth, kOuterHeight);
}

void ActivityWindow::showEvent(QShowEvent* event) {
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
    Widgets::guarded([this] {
        refresh();
        refreshTimer_->start();
    });
}

void ActivityWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        refreshTimer_->stop();
}

void ActivityWindow::closeEvent(QCloseEvent* event) {
    // Closing only hides the window (the framework's default for it); the timer stops here.
    refreshTimer_->stop();
    event->accept();
}

void ActivityWindow::refresh() {
    // One repaint for the whole rebuild, also when it fails half-way.
    struct BulkUpdate {
        QWidget* view;
        explicit BulkUpdate(QWidget* v) : view(v) { view->setUpdatesEnabled(false); }
        ~BulkUpdate() { view->setUpdatesEnabled(true); }
    } bulk(studyList_);

    studyList_->setRowCount(0);
    const std::size_t count = pendingStudies_.size();
    studyList_->setRowCount(static_cast<int>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const int row = static_cast<int>(i);
        studyList_->setItem(row, 0, cell(QString()));
        studyList_->setItem(row, 1, cell(QString::fromLocal8Bit(pendingStudies_[i])));
        studyList_->setItem(row, 2, cell(QStringLiteral("En proceso")));
    }
    // Fresh rows: nothing selected and no current cell (the user's choice is gone with them).
    studyList_->setCurrentIndex(QModelIndex());
}

} // namespace App
