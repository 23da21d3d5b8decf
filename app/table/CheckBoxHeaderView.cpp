/*
 * Paints select-all check boxes straight into header sections and turns clicks on them into
 * signals for the model. The boxes are not live child widgets: the rectangle methods say where a
 * box stands, paintSection draws it there, and mousePressEvent tests clicks against the same
 * rectangles. A box that is not shown has a null rectangle, which no click can hit. The two head
 * states live in the header, which flips them on a click before it emits.
 */
#include "CheckBoxHeaderView.h"

#include "CheckBoxTableModel.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "Edition.h"

#include <QApplication>
#include <QCheckBox>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>

namespace {
bool styledBoxEdition()
{
    const int ed = currentEdition();
    return ed == 58 || ed == 59;
}
}  // namespace

// The QCheckBox has no parent and is never shown; it only lends its style to drawBox, so the
// destructor must delete it.
CheckBoxHeaderView::CheckBoxHeaderView(Qt::Orientation orientation, QWidget* parent, int checkCol, int httpsCol)
    : QHeaderView(orientation, parent), checkColumn(checkCol), httpsColumn(httpsCol), checkBox(new QCheckBox)
{
    if (styledBoxEdition())
        checkBox->setObjectName(QStringLiteral("HeadercheckBox"));
}

CheckBoxHeaderView::~CheckBoxHeaderView()
{
    delete checkBox;
}

bool CheckBoxHeaderView::httpsBoxShown() const
{
    const int ed = currentEdition();
    // Only a table set up with an https column (setHttpsModelAndDelegate) has the box.
    if ((ed != 42 && ed != 20) || httpsColumn != 2)
        return false;
    // Without a proxy model in between, or with no model set, this is null and the box stays
    // hidden.
    const CheckBoxTableModel* m = CheckBoxTableModel::getProxySourceModel(model());
    return m && (m->type() == CheckBoxTableModel::SearchModel || m->type() == CheckBoxTableModel::ExtranetSearchModel);
}

int CheckBoxHeaderView::boxTop() const
{
    return styledBoxEdition() ? 9 : 6;
}

int CheckBoxHeaderView::checkX0() const
{
    // Three pixels into the section: with checkColumn 2 and sections 40 and 100 wide before it, x
    // is 3 + 40 + 100 = 143.
    int x0 = 3;
    for (int i = 0; i < checkColumn; ++i)
        x0 += sectionSize(i);
    return x0;
}

QRect CheckBoxHeaderView::checkBoxRect() const
{
    if (checkColumn < 0)
        return {};
    return QRect(checkX0(), boxTop(), 12, 12);
}

QRect CheckBoxHeaderView::httpsBoxRect() const
{
    if (!httpsBoxShown())
        return {};
    // Fixed to section 2, which httpsBoxShown() has made sure is the https column.
    return QRect(sectionSize(0) + sectionSize(1) + 3, 6, 12, 12);
}

void CheckBoxHeaderView::drawBox(QPainter* painter, const QRect& box, Qt::CheckState state, bool withWidget) const
{
    QStyleOptionButton opt;
    opt.state = QStyle::State_Enabled;
    opt.state |= state == Qt::Checked ? QStyle::State_On
                 : state == Qt::PartiallyChecked ? QStyle::State_NoChange
                                                 : QStyle::State_Off;
    opt.rect = box;
    QApplication::style()->drawControl(QStyle::CE_CheckBox, &opt, painter, withWidget ? checkBox : nullptr);
}

void CheckBoxHeaderView::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const
{
    if (checkColumn >= 0 && logicalIndex == checkColumn) {
        const QRect box = checkBoxRect();
        painter->save();
        // The text starts 16 right of the box's left edge, 3 + 16 = 19 into the section, which is
        // the width sectionSizeFromContents adds.
        QHeaderView::paintSection(painter, QRect(box.x() + 16, rect.y(), rect.width() - 17, rect.height()),
                                  logicalIndex);
        painter->restore();
        drawBox(painter, box, headCheckState, styledBoxEdition());
        return;
    }
    if (logicalIndex == 2 && httpsBoxShown()) {
        const QRect box = httpsBoxRect();
        painter->save();
        // Here 3 + 11 = 14, again the extra width reserved for the box.
        QHeaderView::paintSection(painter, QRect(box.x() + 11, rect.y(), rect.width() - 12, rect.height()),
                                  logicalIndex);
        painter->restore();
        drawBox(painter, box, headHttpsCheckState, false);
        return;
    }
    painter->save();
    QHeaderView::paintSection(painter, rect, logicalIndex);
    painter->restore();
}

// The select-all boxes stand before the text of their sections (see paintSection).
QSize CheckBoxHeaderView::sectionSizeFromContents(int logicalIndex) const
{
    QSize size = QHeaderView::sectionSizeFromContents(logicalIndex);
    if (checkColumn >= 0 && logicalIndex == checkColumn)
        size.rwidth() += 19;
    else if (logicalIndex == 2 && httpsBoxShown())
        size.rwidth() += 14;
    return size;
}

void CheckBoxHeaderView::mousePressEvent(QMouseEvent* event)
{
    const QPoint pos = event->pos();
    const QRect box = checkBoxRect();
    if (box.isValid() && box.contains(pos)) {
        // A partly checked box becomes Checked, so the first click asks for all rows and the next
        // clears them.
        headCheckState = toggled(headCheckState);
        updateSection(checkColumn);
        emit updateHeadCheckStateToModel(headCheckState);
        // Not passed on to the base class, so a click on the box does not also sort or resize the
        // section.
        return;
    }
    const QRect https = httpsBoxRect();
    if (https.isValid() && https.contains(pos)) {
        headHttpsCheckState = toggled(headHttpsCheckState);
        updateSection(2);
        emit updateHeadHttpsCheckStateToModel(headHttpsCheckState);
        return;
    }
    QHeaderView::mousePressEvent(event);
}
