// The activity window following PendingStudies while it is shown.
#include "app/ActivityWindow.h"
#include "tests/support/WidgetTestApp.h"

#include <QHeaderView>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <string>
#include <vector>

namespace {

using Row = std::vector<std::string>; // Inicio, UID, Estado
using Table = std::vector<Row>;

Table Rows(const QTableWidget* list) {
    Table rows;
    for (int r = 0; r < list->rowCount(); ++r) {
        Row row;
        for (int c = 0; c < list->columnCount(); ++c)
            row.push_back(list->item(r, c) ? list->item(r, c)->text().toStdString() : "<no item>");
        rows.push_back(row);
    }
    return rows;
}

Row Pending(const std::string& uid) {
    return {"", uid, "En proceso"};
}

class ActivityWindowTest : public ::testing::Test {
protected:
    std::vector<std::string> pending;
    ActivityWindow window{pending};
    QTableWidget* list = window.findChild<QTableWidget*>(QStringLiteral("studyList"));
    QTimer* refreshTimer = window.findChild<QTimer*>(QStringLiteral("refreshTimer"));

    void SetUp() override {
        ASSERT_NE(list, nullptr);
        ASSERT_NE(refreshTimer, nullptr);
    }
};

TEST_F(ActivityWindowTest, EmptyListShowsTheColumnsOnly) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_EQ(list->columnCount(), 3);
    EXPECT_EQ(list->horizontalHeaderItem(0)->text(), QStringLiteral("Inicio"));
    EXPECT_EQ(list->horizontalHeaderItem(1)->text(), QStringLiteral("UID"));
    EXPECT_EQ(list->horizontalHeaderItem(2)->text(), QStringLiteral("Estado"));
    EXPECT_EQ(list->columnWidth(0), 100);
    EXPECT_EQ(list->columnWidth(2), 100);
    // "UID" takes what the other two leave.
    EXPECT_EQ(list->columnWidth(1), list->viewport()->width() - 200);
    EXPECT_TRUE(list->showGrid());
    EXPECT_EQ(list->rowCount(), 0);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Actividad"));
}

TEST_F(ActivityWindowTest, RowsFollowTheListWithinASecond) {
    pending = {"1.2.3"};
    window.show();
    // Filled at once on showing, not at the first tick.
    EXPECT_EQ(Rows(list), (Table{Pending("1.2.3")}));

    pending.push_back("1.2.840.99");
    pending.push_back("1.2.3"); // the same study twice is two rows
    QTRY_COMPARE_WITH_TIMEOUT(list->rowCount(), 3, 1500);
    EXPECT_EQ(Rows(list), (Table{Pending("1.2.3"), Pending("1.2.840.99"), Pending("1.2.3")}));

    pending.erase(pending.begin());
    QTRY_COMPARE_WITH_TIMEOUT(list->rowCount(), 2, 1500);
    EXPECT_EQ(Rows(list), (Table{Pending("1.2.840.99"), Pending("1.2.3")}));
}

TEST_F(ActivityWindowTest, ClosingHidesAndStopsTheRefresh) {
    window.show();
    ASSERT_TRUE(refreshTimer->isActive());
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(refreshTimer->isActive());

    // Changes while hidden show up as soon as it is shown again.
    pending = {"9.8.7"};
    window.show();
    EXPECT_EQ(Rows(list), (Table{Pending("9.8.7")}));
    EXPECT_TRUE(refreshTimer->isActive());
}

TEST_F(ActivityWindowTest, FirstPlacedAt609x414AndKeepsItsPlaceBetweenShowings) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(20); // the outer size is fitted once the frame is known
    EXPECT_EQ(window.frameGeometry(), QRect(609, 414, 518, 347));

    window.setGeometry(100, 120, 400, 300);
    const QRect moved = window.geometry();
    window.close();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(20);
    EXPECT_EQ(window.geometry(), moved);
}

TEST_F(ActivityWindowTest, RefreshDropsTheUsersSelection) {
    pending = {"1.1", "2.2"};
    window.show();
    list->selectRow(1);
    ASSERT_EQ(list->selectionModel()->selectedRows().size(), 1);
    window.refresh();
    EXPECT_TRUE(list->selectionModel()->selectedRows().isEmpty());
    EXPECT_EQ(Rows(list), (Table{Pending("1.1"), Pending("2.2")}));
}

} // namespace
