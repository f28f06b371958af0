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

// Reads the table cell by cell, writing "<no item>" for an empty cell so that a missing item shows
// up as a failed comparison instead of a null dereference.
Table rows(const QTableWidget* list) {
    Table rows;
    for (int r = 0; r < list->rowCount(); ++r) {
        Row row;
        for (int c = 0; c < list->columnCount(); ++c)
            row.push_back(list->item(r, c) ? list->item(r, c)->text().toStdString() : "<no item>");
        rows.push_back(row);
    }
    return rows;
}

// The row the window is expected to show for each pending UID: an empty start column and the
// status "En proceso".
Row pending(const std::string& uid) {
    return {"", uid, "En proceso"};
}

class ActivityWindowTest : public ::testing::Test {
protected:
    std::vector<std::string> pending_;
    // Declared after pending_, so that vector is built first; the tests change it after
    // construction and expect the rows to follow it.
    App::ActivityWindow window_{pending_};
    // Found by object name; SetUp stops the test early when either is missing, because every test
    // uses both.
    QTableWidget* list_ = window_.findChild<QTableWidget*>(QStringLiteral("studyList"));
    QTimer* refreshTimer_ = window_.findChild<QTimer*>(QStringLiteral("refreshTimer"));

    void SetUp() override {
        ASSERT_NE(list_, nullptr);
        ASSERT_NE(refreshTimer_, nullptr);
    }
};

TEST_F(ActivityWindowTest, EmptyListShowsTheColumnsOnly) {
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    ASSERT_EQ(list_->columnCount(), 3);
    EXPECT_EQ(list_->horizontalHeaderItem(0)->text(), QStringLiteral("Inicio"));
    EXPECT_EQ(list_->horizontalHeaderItem(1)->text(), QStringLiteral("UID"));
    EXPECT_EQ(list_->horizontalHeaderItem(2)->text(), QStringLiteral("Estado"));
    EXPECT_EQ(list_->columnWidth(0), 100);
    EXPECT_EQ(list_->columnWidth(2), 100);
    // "UID" takes what the other two leave.
    EXPECT_EQ(list_->columnWidth(1), list_->viewport()->width() - 200);
    EXPECT_TRUE(list_->showGrid());
    EXPECT_EQ(list_->rowCount(), 0);
    EXPECT_EQ(window_.windowTitle(), QStringLiteral("Actividad"));
}

TEST_F(ActivityWindowTest, RowsFollowTheListWithinASecond) {
    pending_ = {"1.2.3"};
    window_.show();
    // Filled at once on showing, not at the first tick.
    EXPECT_EQ(rows(list_), (Table{pending("1.2.3")}));

    pending_.push_back("1.2.840.99");
    pending_.push_back("1.2.3"); // the same study twice is two rows
    // The check is repeated for up to 1500 ms, which leaves slack over the one-second refresh.
    QTRY_COMPARE_WITH_TIMEOUT(list_->rowCount(), 3, 1500);
    EXPECT_EQ(rows(list_), (Table{pending("1.2.3"), pending("1.2.840.99"), pending("1.2.3")}));

    // Removing the first study must leave the other two rows in their order.
    pending_.erase(pending_.begin());
    QTRY_COMPARE_WITH_TIMEOUT(list_->rowCount(), 2, 1500);
    EXPECT_EQ(rows(list_), (Table{pending("1.2.840.99"), pending("1.2.3")}));
}

TEST_F(ActivityWindowTest, ClosingHidesAndStopsTheRefresh) {
    window_.show();
    ASSERT_TRUE(refreshTimer_->isActive());
    // close() returns true because the window accepts the close and only hides.
    EXPECT_TRUE(window_.close());
    EXPECT_FALSE(window_.isVisible());
    EXPECT_FALSE(refreshTimer_->isActive());

    // Changes while hidden show up as soon as it is shown again.
    pending_ = {"9.8.7"};
    window_.show();
    EXPECT_EQ(rows(list_), (Table{pending("9.8.7")}));
    EXPECT_TRUE(refreshTimer_->isActive());
}

TEST_F(ActivityWindowTest, FirstPlacedAt609x414AndKeepsItsPlaceBetweenShowings) {
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    QTest::qWait(20); // the outer size is fitted once the frame is known
    // The outer frame, title bar included, is expected at 609,414 with a size of 518 by 347.
    EXPECT_EQ(window_.frameGeometry(), QRect(609, 414, 518, 347));

    // The second showing must bring back this geometry, not the first placement.
    window_.setGeometry(100, 120, 400, 300);
    const QRect moved = window_.geometry();
    window_.close();
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    QTest::qWait(20);
    EXPECT_EQ(window_.geometry(), moved);
}

TEST_F(ActivityWindowTest, RefreshDropsTheUsersSelection) {
    pending_ = {"1.1", "2.2"};
    window_.show();
    list_->selectRow(1);
    ASSERT_EQ(list_->selectionModel()->selectedRows().size(), 1);
    // Called directly, refresh rebuilds the rows even when the list has not changed, so the
    // selected row is lost.
    window_.refresh();
    EXPECT_TRUE(list_->selectionModel()->selectedRows().isEmpty());
    EXPECT_EQ(rows(list_), (Table{pending("1.1"), pending("2.2")}));
}

} // namespace
