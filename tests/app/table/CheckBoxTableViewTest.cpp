/*
 * Drives the table view with simulated mouse input and checks what reaches the device records, the
 * header boxes and the signals. Each test fills the records first and then calls build, which
 * connects view, proxy and model, shows the view and loads the devices. Clicks are aimed at
 * rectangles asked from the view, header or style, so the widget must be shown and laid out before
 * they are computed. An edition has to be in force before build.
 */
#include "AppTestSupport.h"
#include "CheckBoxHeaderView.h"
#include "CheckBoxTableModel.h"
#include "CheckBoxTableView.h"
#include "TableViewSortProxy.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>

using jttest::EditionScope;
using jttest::Records;

namespace {

class ViewTest : public ::testing::Test {
protected:
    void SetUp() override { jttest::registerTypes(); }

    // May be called again within a test. Replacing the view deletes the old one along with the
    // model parented to it, so pointers and spies from the earlier build are no longer usable. The
    // events are processed at the end so that geometry is settled before a test asks for
    // positions.
    void build(CheckBoxTableModel::_ModelType type, int checkColumn, int httpsColumn = -1)
    {
        view = std::make_unique<CheckBoxTableView>();
        model = new CheckBoxTableModel(view.get(), type, checkColumn);
        if (httpsColumn >= 0)
            view->setHttpsModelAndDelegate(model->getTableModel(), checkColumn, httpsColumn);
        else
            view->setModelAndDelegate(model->getTableModel(), checkColumn);
        view->resize(1200, 400);
        view->show();
        model->updateDeviceInfo(recs.list);
        QApplication::processEvents();
    }

    // Asks the style where it places the check indicator for this cell, in viewport coordinates.
    // Without HasCheckIndicator in the option, the style would reserve no room for a box.
    QPoint indicatorCentre(int row, int column)
    {
        const QModelIndex idx = view->model()->index(row, column);
        QStyleOptionViewItem opt;
        opt.initFrom(view->viewport());
        opt.rect = view->visualRect(idx);
        opt.features |= QStyleOptionViewItem::HasCheckIndicator;
        opt.widget = view.get();
        return view->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, view.get()).center();
    }

    void click(QPoint pos, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mouseClick(view->viewport(), button, Qt::NoModifier, pos);
    }

    // Declared before the view, so it is destroyed after it; the model never outlives the records
    // it points to.
    Records recs;
    std::unique_ptr<CheckBoxTableView> view;
    // Owned by the view through its parent; build sets it anew.
    CheckBoxTableModel* model = nullptr;
};

}  // namespace

TEST_F(ViewTest, HeaderBoxChecksEveryVisibleRowAndEmitsOnce)
{
    for (int i = 1; i <= 3; ++i)
        recs.add({qPrintable(QStringLiteral("10.0.0.%1").arg(i))});
    build(CheckBoxTableModel::SearchModel, 0);
    QSignalSpy changed(view.get(), &CheckBoxTableView::headCheckChanged);
    CheckBoxHeaderView* header = view->headerView();
    const QRect box = header->checkBoxRect();
    ASSERT_TRUE(box.isValid());
    QTest::mousePress(header->viewport(), Qt::LeftButton, Qt::NoModifier, box.center());
    // Three rows change, but the view reports the press once, not once per row.
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(view->getHeadCheckState(), Qt::Checked);
    EXPECT_EQ(model->getCheckedDevices().size(), 3);
    QTest::mousePress(header->viewport(), Qt::LeftButton, Qt::NoModifier, box.center());
    EXPECT_EQ(changed.size(), 2);
    EXPECT_EQ(view->getHeadCheckState(), Qt::Unchecked);
    for (DeviceInfo* d : recs.list)
        EXPECT_EQ(d->searchCheckState, Qt::Unchecked);
}

TEST_F(ViewTest, PressingBoxOfEmptyTableTogglesIt)
{
    build(CheckBoxTableModel::SearchModel, 0);
    QSignalSpy changed(view.get(), &CheckBoxTableView::headCheckChanged);
    QTest::mousePress(view->headerView()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      view->headerView()->checkBoxRect().center());
    EXPECT_EQ(changed.size(), 1);
    // With no rows to summarise, the header box still keeps its own state and can be ticked.
    EXPECT_EQ(view->getHeadCheckState(), Qt::Checked);
}

TEST_F(ViewTest, RowIndicatorTogglesRowAndHeaderFollows)
{
    recs.add({"10.0.0.1"});
    recs.add({"10.0.0.2"});
    build(CheckBoxTableModel::SearchModel, 0);
    QSignalSpy changed(view.get(), &CheckBoxTableView::headCheckChanged);
    // Neither a right click on the box nor a left click in the same cell beside the box may toggle
    // the row.
    click(indicatorCentre(0, 0), Qt::RightButton);
    EXPECT_EQ(recs.list[0]->searchCheckState, Qt::Unchecked);
    const QRect cellRect = view->visualRect(view->model()->index(0, 0));
    click(QPoint(cellRect.right() - 2, cellRect.center().y()));
    EXPECT_EQ(recs.list[0]->searchCheckState, Qt::Unchecked);

    click(indicatorCentre(0, 0));
    EXPECT_EQ(recs.list[0]->searchCheckState, Qt::Checked);
    EXPECT_EQ(view->getHeadCheckState(), Qt::PartiallyChecked);
    click(indicatorCentre(1, 0));
    EXPECT_EQ(view->getHeadCheckState(), Qt::Checked);
    // The header followed the rows twice without a signal: headCheckChanged reports presses on the
    // header box, not changes that come from row clicks.
    EXPECT_EQ(changed.size(), 0);
    click(indicatorCentre(1, 0));
    EXPECT_EQ(view->getHeadCheckState(), Qt::PartiallyChecked);
}

TEST_F(ViewTest, HeaderClickBesideBoxSorts)
{
    recs.add({"10.0.0.20"});
    recs.add({"10.0.0.3"});
    build(CheckBoxTableModel::SearchModel, 0);
    QHeaderView* header = view->horizontalHeader();
    // The middle of section 1 is well clear of the box in section 0, so the click can only sort.
    // The first click sorts ascending by address value, .3 before .20, and the second reverses it.
    const int x = header->sectionViewportPosition(1) + header->sectionSize(1) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(x, 15));
    EXPECT_EQ(view->model()->index(0, 1).data().toString(), "10.0.0.3");
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(x, 15));
    EXPECT_EQ(view->model()->index(0, 1).data().toString(), "10.0.0.20");
    // Beside the box in the check column: sorts by the row number.
    const int x0 = header->sectionViewportPosition(0) + header->sectionSize(0) - 5;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(x0, 15));
    EXPECT_EQ(header->sortIndicatorSection(), 0);
}

TEST_F(ViewTest, NoCheckColumnMeansNoBoxes)
{
    recs.add({"10.0.0.1"});
    build(CheckBoxTableModel::SearchModel, -1);
    QSignalSpy changed(view.get(), &CheckBoxTableView::headCheckChanged);
    EXPECT_FALSE(view->headerView()->checkBoxRect().isValid());
    // With no box in the header, a click near the left edge of section 0 is an ordinary sort
    // click.
    QTest::mouseClick(view->headerView()->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(9, 12));
    EXPECT_EQ(changed.size(), 0);
    EXPECT_EQ(view->horizontalHeader()->sortIndicatorSection(), 0);
    click(indicatorCentre(0, 0));
    EXPECT_EQ(recs.list[0]->searchCheckState, Qt::Unchecked);
}

TEST_F(ViewTest, HttpsBoxesOnlyOnHttpsPagesOfEditions20And42)
{
    EditionScope ed(42);
    recs.add({"10.0.0.1"});
    // The https column is passed in both builds, but on the password page it yields no header box
    // even in edition 42.
    build(CheckBoxTableModel::ChangePasswordModel, 0, 2);
    EXPECT_FALSE(view->headerView()->httpsBoxRect().isValid());
    build(CheckBoxTableModel::ExtranetSearchModel, 0, 2);
    ASSERT_TRUE(view->headerView()->httpsBoxRect().isValid());
    // Created after the second build, because the spy must watch the view that is now shown.
    QSignalSpy https(view.get(), &CheckBoxTableView::headHttpsCheckChanged);
    QTest::mousePress(view->headerView()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      view->headerView()->httpsBoxRect().center());
    EXPECT_EQ(https.size(), 1);
    EXPECT_EQ(recs.list[0]->httpsCheckState, Qt::Checked);
    // The https box sets the https state only; the row selection of the page stays as it was.
    EXPECT_EQ(recs.list[0]->extranetSearchCheckState, Qt::Unchecked);
}

TEST_F(ViewTest, StyledEditionsDrawHeaderBoxLower)
{
    EditionScope ed(59);
    build(CheckBoxTableModel::SearchModel, 0);
    EXPECT_EQ(view->headerView()->checkBoxRect().top(), 9);
}

TEST_F(ViewTest, HoverRowFollowsSourceRowUnderMouse)
{
    recs.add({"10.0.0.20"});
    recs.add({"10.0.0.3"});
    build(CheckBoxTableModel::SearchModel, 0);
    // After sorting, view row 0 is source row 1, so the test can tell a mapped row from an
    // unmapped one.
    view->sortByColumn(1, Qt::AscendingOrder);
    const QRect r = view->visualRect(view->model()->index(0, 3));
    QTest::mouseMove(view->viewport(), r.center());
    QMouseEvent move(QEvent::MouseMove, r.center(), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    // The move is also sent directly, so the hover does not hinge on the platform delivering the
    // cursor movement.
    QApplication::sendEvent(view->viewport(), &move);
    EXPECT_EQ(model->getHoverRow(), 1);  // 10.0.0.3 is source row 1, shown first
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(view.get(), &leave);
    // -1 means that no row is hovered.
    EXPECT_EQ(model->getHoverRow(), -1);
}
