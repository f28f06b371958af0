// The standard error box as the user sees it: caption, icon, and the message as plain text.
#include "ErrorBox.h"
#include "WidgetTestApp.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

namespace {

TEST(ErrorBox, ShowsTheMessageAsPlainTextWithTheFullStop) {
    SetErrorBoxHeadless(false);
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen = true;
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Vestrak"));
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        // A peer's text that looks like markup is shown as it stands.
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->text(), QStringLiteral("Unknown method <b>x</b>."));
        box->accept();
    });
    ShowErrorBox("Unknown method <b>x</b>");
    EXPECT_TRUE(seen);
}

} // namespace
