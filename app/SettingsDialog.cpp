#include "app/SettingsDialog.h"

#include "widgets/ErrorBox.h"
#include "widgets/NumericEdit.h"
#include "app/Settings.h"
#include "text/Windows1252.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <algorithm>

namespace App {

namespace {
// The layout is drawn for a compact 8-point face (11 pixels high at 96 dpi).
QFont dialogFont(QFont font) {
    font.setPixelSize(11);
    return font;
}

// The file holds UTF-8 whatever the locale, since the node goes to Horos as it stands; text an
// older copy wrote in Windows-1252 reads as the same characters.
QString fromSettingsText(const std::string& text) {
    return QString::fromStdString(Text::utf8FromSettingsText(text));
}
std::string toSettingsText(const QString& text) {
    return text.toStdString();
}

// The port as the general floating-point form of the user's locale: 15 significant digits,
// no digit grouping, trailing zeros dropped, so a whole number comes out as plain digits.
std::string portText(double port) {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return toSettingsText(locale.toString(port, 'g', 15));
}
} // namespace

SettingsDialog::SettingsDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("settingsDialog"));
    setWindowTitle(QStringLiteral("Configurar acceso a OsiriX/Horos"));
    setFont(dialogFont(font()));
    setFixedSize(318, 215);
    // Modal for the caller (exec returns when the dialog closes) without blocking the tray
    // icon: an application-modal window would leave the tray menu dead while it is open.
    setWindowModality(Qt::WindowModal);

    auto* hostLabel = new QLabel(QStringLiteral("Nombre ó dirección IP:"), this);
    hostLabel->setObjectName(QStringLiteral("hostLabel"));
    hostLabel->setGeometry(16, 16, 108, 13);
    hostEdit_ = new QLineEdit(this);
    hostEdit_->setObjectName(QStringLiteral("hostEdit"));
    hostEdit_->setGeometry(16, 32, 289, 21);

    auto* portLabel = new QLabel(QStringLiteral("Puerto"), this);
    portLabel->setObjectName(QStringLiteral("portLabel"));
    portLabel->setGeometry(16, 67, 31, 13);
    portEdit_ = new Widgets::NumericEdit(this);
    portEdit_->setObjectName(QStringLiteral("portEdit"));
    portEdit_->setGeometry(56, 64, 65, 21);
    portEdit_->setDisplayFormat(QStringLiteral("0"));
    portEdit_->setMaxValue(65535);
    portEdit_->setMinValue(1000);

    auto* nodeLabel = new QLabel(QStringLiteral("Nombre del nodo en Horos/OsiriX"), this);
    nodeLabel->setObjectName(QStringLiteral("nodeLabel"));
    nodeLabel->setGeometry(16, 96, 159, 13);
    nodeEdit_ = new QLineEdit(this);
    nodeEdit_->setObjectName(QStringLiteral("nodeEdit"));
    nodeEdit_->setGeometry(16, 112, 289, 21);

    saveButton_ = new QPushButton(QStringLiteral("Guardar"), this);
    saveButton_->setObjectName(QStringLiteral("saveButton"));
    saveButton_->setGeometry(128, 168, 97, 33);
    saveButton_->setDefault(true);
    cancelButton_ = new QPushButton(QStringLiteral("Cancelar"), this);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    cancelButton_->setGeometry(232, 168, 73, 33);

    // Labels size themselves to their text, as the layout's own labels do: the face here
    // may be wider than the one the widths were measured with.
    for (QLabel* label : {hostLabel, portLabel, nodeLabel}) {
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label->resize(std::max(label->width(), label->sizeHint().width()), label->height());
    }

    // The node field comes last, after the two buttons.
    setTabOrder(hostEdit_, portEdit_);
    setTabOrder(portEdit_, saveButton_);
    setTabOrder(saveButton_, cancelButton_);
    setTabOrder(cancelButton_, nodeEdit_);

    // The result is OK as soon as "Guardar" is pressed, so the dialog closes even when the
    // write fails and the error has been shown.
    connect(saveButton_, &QPushButton::clicked, this, [this] {
        Widgets::guarded([this] { save(); });
        accept();
    });
    connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
}

void SettingsDialog::showEvent(QShowEvent* event) {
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
    hostEdit_->setFocus(Qt::OtherFocusReason);
    Widgets::guarded([this] { reload(); });
}

std::string SettingsDialog::settingsPath() const {
    return settingsPath_.empty() ? settingsFilePath() : settingsPath_;
}

void SettingsDialog::reload() {
    const auto fill = [this](const Rules::HorosSettings& settings) {
        hostEdit_->setText(fromSettingsText(settings.horosHost));
        portEdit_->setValue(settings.horosPort);
        nodeEdit_->setText(fromSettingsText(settings.horosNode));
    };
    try {
        fill(loadSettingsFrom(settingsPath(), *inEffect_));
    } catch (...) {
        // The values read are in effect even when writing them back failed; show those rather
        // than what the fields held at the last opening.
        fill(inEffect_->values());
        throw;
    }
}

void SettingsDialog::save() {
    saveSettingsTo(settingsPath(), toSettingsText(hostEdit_->text()), portText(portEdit_->value()),
                   toSettingsText(nodeEdit_->text()));
}

} // namespace App
