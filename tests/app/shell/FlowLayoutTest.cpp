/*
 * Pins the geometry that FlowLayout computes, in exact pixels. Each test fills a Flow with Box
 * widgets whose size hints are fixed numbers, places them in a rectangle through setGeometry() and
 * compares the rectangles the items report afterwards. heightForWidth() is held to the same row
 * arithmetic without placing anything. The remaining tests cover the minimum size, the spacing a
 * style supplies and who owns an item taken out.
 */
#include "FlowLayout.h"

#include <gtest/gtest.h>

#include <QWidget>
#include <QWidgetItem>

#include <memory>
#include <vector>

namespace {

// A widget whose hints are set by the test, so that no font or style changes the expected
// rectangles.
class Box : public QWidget {
public:
    Box(QWidget* parent, QSize hint, QSize minimum = QSize(0, 0)) : QWidget(parent), hint_(hint), min_(minimum) {}
    QSize sizeHint() const override { return hint_; }
    QSize minimumSizeHint() const override { return min_; }

private:
    QSize hint_, min_;
};

// A parent widget with a flow layout built without parent, filled with boxes of given sizes.
struct Flow {
    explicit Flow(FlowLayout* l) : layout(l) {}
    Box* add(int w, int h, QSize minimum = QSize(0, 0))
    {
        // The host owns the box. It is never shown, and a box counts as hidden only once a test
        // calls hide() on it.
        auto* b = new Box(&host, QSize(w, h), minimum);
        layout->addWidget(b);
        boxes.push_back(b);
        return b;
    }
    std::vector<QRect> place(const QRect& r)
    {
        // Calls the layout directly, since it is not installed on the host and no event would
        // trigger it.
        layout->setGeometry(r);
        std::vector<QRect> out;
        for (int i = 0; i < layout->count(); ++i)
            out.push_back(layout->itemAt(i)->geometry());
        return out;
    }
    QWidget host;
    // Declared after host so that it is destroyed first: the layout and its items go while the
    // boxes they point to still exist.
    std::unique_ptr<FlowLayout> layout;
    std::vector<Box*> boxes;
};

TEST(FlowLayoutTest, ItemsWrapWhenTheyPassTheRightEdge)
{
    Flow f(new FlowLayout(0, 10, 10));
    f.add(30, 20);
    f.add(40, 25);
    f.add(50, 10);
    // 0..29, then 40..79 (right limit 99), then 90 + 50 > 99: new row at 25 + 10.
    EXPECT_EQ(f.place(QRect(0, 0, 100, 200)),
              (std::vector<QRect>{QRect(0, 0, 30, 20), QRect(40, 0, 40, 25), QRect(0, 35, 50, 10)}));
    // The second row starts at 25 + 10 = 35 and is 10 high, which makes 45.
    EXPECT_EQ(f.layout->heightForWidth(100), 45);
    // Wide enough for one row: the tallest item's height.
    EXPECT_EQ(f.layout->heightForWidth(500), 25);
}

TEST(FlowLayoutTest, MarginsAndSeparateSpacingsShapeTheRows)
{
    // The arguments are left, top, right and bottom margin, then horizontal and vertical spacing.
    // Rows start at 6, 6 + 10 + 4 = 20 and 34.
    Flow f(new FlowLayout(5, 6, 7, 8, 10, 4));
    for (int i = 0; i < 3; ++i)
        f.add(40, 10);
    // Right limit 99 - 7 = 92: the second item (55 + 40 = 95) already wraps.
    EXPECT_EQ(f.place(QRect(0, 0, 100, 100)),
              (std::vector<QRect>{QRect(5, 6, 40, 10), QRect(5, 20, 40, 10), QRect(5, 34, 40, 10)}));
    EXPECT_EQ(f.layout->heightForWidth(100), 34 + 10 + 8);
    // Placement is relative to the rectangle's origin.
    EXPECT_EQ(f.place(QRect(100, 50, 200, 100)).at(1), QRect(155, 56, 40, 10));
}

TEST(FlowLayoutTest, AnItemWiderThanTheRectangleKeepsItsSizeOnItsOwnRow)
{
    Flow f(new FlowLayout(0, 10, 10));
    // 150 passes the limit of 99, but the row is still empty, so the item stays at y 0. The next
    // one goes to 20 + 10 = 30.
    f.add(150, 20);
    f.add(10, 10);
    EXPECT_EQ(f.place(QRect(0, 0, 100, 100)), (std::vector<QRect>{QRect(0, 0, 150, 20), QRect(0, 30, 10, 10)}));
}

TEST(FlowLayoutTest, AnItemEndingOnTheLastColumnStillWraps)
{
    // The limit is compared with the first column after the item, so an exact fit wraps.
    Flow f(new FlowLayout(0, 0, 0));
    f.add(50, 10);
    f.add(50, 10);
    // 50 + 50 = 100 is beyond the limit 99. One more column of width moves the limit to 100 and
    // the item stays.
    EXPECT_EQ(f.place(QRect(0, 0, 100, 100)).at(1), QRect(0, 10, 50, 10));
    EXPECT_EQ(f.place(QRect(0, 0, 101, 100)).at(1), QRect(50, 0, 50, 10));
}

TEST(FlowLayoutTest, AHiddenItemLeavesOneSpacingGap)
{
    Flow f(new FlowLayout(0, 10, 10));
    f.add(30, 20);
    f.add(30, 20)->hide();
    f.add(30, 20);
    // The hidden box takes no width but its spacing still counts: 30 + 10 + 0 + 10 = 50.
    EXPECT_EQ(f.place(QRect(0, 0, 300, 100)).at(2), QRect(50, 0, 30, 20));
}

TEST(FlowLayoutTest, LastItemMinimumSizeRaisesOnlyTheLastItem)
{
    Flow f(new FlowLayout(0, 10, 10));
    f.add(30, 20);
    f.add(30, 20);
    EXPECT_EQ(f.place(QRect(0, 0, 300, 100)).at(1), QRect(40, 0, 30, 20));  // default 0 x 0
    f.layout->setLastItemMinimumSize(80, 15);
    // The hint 30 x 20 is raised in each dimension separately: the width to 80, while the height
    // 20 already exceeds 15.
    EXPECT_EQ(f.place(QRect(0, 0, 300, 100)), (std::vector<QRect>{QRect(0, 0, 30, 20), QRect(40, 0, 80, 20)}));
    f.layout->setLastItemMinimumSize(QSize(10, 40));
    EXPECT_EQ(f.layout->heightForWidth(300), 40);
}

TEST(FlowLayoutTest, MinimumSizeIsTheLargestItemMinimumPlusTheUniformMargin)
{
    Flow empty(new FlowLayout(3, 10, 10));
    // With no items the sum starts from an invalid QSize of -1 x -1, so a margin of 3 gives -1 + 2
    // * 3 = 5.
    EXPECT_EQ(empty.layout->minimumSize(), QSize(5, 5));
    EXPECT_EQ(empty.layout->sizeHint(), QSize(5, 5));

    Flow f(new FlowLayout(2, 10, 10));
    f.add(50, 50, QSize(10, 30));
    f.add(50, 50, QSize(20, 5));
    // Width and height may come from different items: 20 + 2 * 2 = 24 from the second box, 30 + 2
    // * 2 = 34 from the first.
    EXPECT_EQ(f.layout->minimumSize(), QSize(24, 34));

    Flow uneven(new FlowLayout(1, 2, 3, 4, 10, 10));
    uneven.add(50, 50, QSize(20, 30));
    // With unequal margins QLayout::margin() is -1, hence 20 - 2 = 18 and 30 - 2 = 28.
    EXPECT_EQ(uneven.layout->minimumSize(), QSize(18, 28));
}

TEST(FlowLayoutTest, NegativeSpacingComesFromTheParentOrTheItemsStyle)
{
    QWidget parent;
    auto* onWidget = new FlowLayout(&parent, 0, -1, -1);
    EXPECT_EQ(onWidget->horizontalSpacing(), parent.style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, &parent));
    EXPECT_EQ(onWidget->verticalSpacing(), parent.style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, &parent));

    Flow f(new FlowLayout(0, -1, -1));
    // Without a parent there is no style to ask, so the getter stays at -1 and placement takes the
    // gap from the item's own style.
    EXPECT_EQ(f.layout->horizontalSpacing(), -1);
    f.add(30, 20);
    Box* second = f.add(30, 20);
    const int gap = second->style()->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton, Qt::Horizontal);
    EXPECT_EQ(f.place(QRect(0, 0, 300, 100)).at(1).x(), 30 + gap);

    f.layout->setSpacing(7, 3);
    EXPECT_EQ(f.layout->horizontalSpacing(), 7);
    EXPECT_EQ(f.place(QRect(0, 0, 300, 100)).at(1).x(), 37);
}

TEST(FlowLayoutTest, ItemAccessOutsideTheListGivesNullAndTakeHandsOver)
{
    Flow f(new FlowLayout(0, 10, 10));
    f.add(10, 10);
    EXPECT_EQ(f.layout->itemAt(-1), nullptr);
    EXPECT_EQ(f.layout->itemAt(1), nullptr);
    EXPECT_EQ(f.layout->takeAt(1), nullptr);
    EXPECT_TRUE(f.layout->hasHeightForWidth());
    EXPECT_EQ(f.layout->expandingDirections(), Qt::Orientations());
    // The caller owns the taken item. Deleting it leaves the box alone, which still belongs to the
    // host.
    std::unique_ptr<QLayoutItem> taken(f.layout->takeAt(0));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->widget(), f.boxes[0]);
    EXPECT_EQ(f.layout->count(), 0);
}

}  // namespace
