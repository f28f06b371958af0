#include "unitHost.h"

#include "ErrorBox.h"
#include "NumericEdit.h"
#include "Settings.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <algorithm>

TfConfig* fConfig = nullptr;

namespace {
// The layout is drawn for a compact 8-point face (11 pixels high at 96 dpi).
QFont DialogFont(QFont font) {
    font.setPixelSize(11);
    return font;
}

QString FromSettingsText(const std::string& text) {
    return QString::fromLocal8Bit(text);
}
std::string ToSettingsText(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

// The port as the general floating-point form of the user's locale: 15 significant digits,
// no digit grouping, trailing zeros dropped, so a whole number comes out as plain digits.
std::string PortText(double port) {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return ToSettingsText(locale.toString(port, 'g', 15));
}
} // namespace

TfConfig::TfConfig(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("fConfig"));
    setWindowTitle(QStringLiteral("Configurar acceso a OsiriX/Horos"));
    setFont(DialogFont(font()));
    setFixedSize(318, 215);
    // Modal for the caller (exec returns when the dialog closes) without blocking the tray
    // icon: an application-modal window would leave the tray menu dead while it is open.
    setWindowModality(Qt::WindowModal);

    Label1 = new QLabel(QStringLiteral("Nombre ó dirección IP:"), this);
    Label1->setGeometry(16, 16, 108, 13);
    edHost = new QLineEdit(this);
    edHost->setObjectName(QStringLiteral("edHost"));
    edHost->setGeometry(16, 32, 289, 21);

    Label2 = new QLabel(QStringLiteral("Puerto"), this);
    Label2->setGeometry(16, 67, 31, 13);
    cePort = new NumericEdit(this);
    cePort->setObjectName(QStringLiteral("cePort"));
    cePort->setGeometry(56, 64, 65, 21);
    cePort->SetDisplayFormat(QStringLiteral("0"));
    cePort->SetMaxValue(65535);
    cePort->SetMinValue(1000);

    Label3 = new QLabel(QStringLiteral("Nombre del nodo en Horos/OsiriX"), this);
    Label3->setGeometry(16, 96, 159, 13);
    edNode = new QLineEdit(this);
    edNode->setObjectName(QStringLiteral("edNode"));
    edNode->setGeometry(16, 112, 289, 21);

    Button1 = new QPushButton(QStringLiteral("Guardar"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(128, 168, 97, 33);
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("Cancelar"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setGeometry(232, 168, 73, 33);

    // Labels size themselves to their text, as the layout's own labels do: the face here
    // may be wider than the one the widths were measured with.
    for (QLabel* label : {Label1, Label2, Label3}) {
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label->resize(std::max(label->width(), label->sizeHint().width()), label->height());
    }

    // The node field comes last, after the two buttons.
    setTabOrder(edHost, cePort);
    setTabOrder(cePort, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, edNode);

    // The result is OK as soon as "Guardar" is pressed, so the dialog closes even when the
    // write fails and the error has been shown.
    connect(Button1, &QPushButton::clicked, this, [this] {
        Guarded([this] { Button1Click(); });
        accept();
    });
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
}

void TfConfig::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A window coming back from the minimised state is no new opening.
    if (event->spontaneous())
        return;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect desktop = screen->geometry();
        const QSize outer = frameGeometry().size();
        move(desktop.x() + (desktop.width() - outer.width()) / 2,
             desktop.y() + (desktop.height() - outer.height()) / 2);
    }
    edHost->setFocus(Qt::OtherFocusReason);
    Guarded([this] { FormShow(); });
}

std::string TfConfig::SettingsPath() const {
    return settingsPath_.empty() ? SettingsFilePath() : settingsPath_;
}

void TfConfig::FormShow() {
    const auto fill = [this](const HorosSettings& settings) {
        edHost->setText(FromSettingsText(settings.HorosHost));
        cePort->SetValue(settings.HorosPort);
        edNode->setText(FromSettingsText(settings.HorosNode));
    };
    try {
        fill(LoadSettingsFrom(SettingsPath()));
    } catch (...) {
        // The values read are in effect even when writing them back failed; show those rather
        // than what the fields held at the last opening.
        fill(CurrentSettings());
        throw;
    }
}

void TfConfig::Button1Click() {
    SaveSettingsTo(SettingsPath(), ToSettingsText(edHost->text()), PortText(cePort->Value()),
                   ToSettingsText(edNode->text()));
}
