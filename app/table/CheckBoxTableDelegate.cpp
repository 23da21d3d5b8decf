/*
 * Shows a device's check state in its table cell, flips it on a click, and opens a copyable text
 * field on some cells. The model keeps the states: initStyleOption reads them to draw the
 * indicator, and editorEvent writes them back and has the model recompute the select-all state.
 * Both reach the model through getProxySourceModel, so the view must show a proxy over a
 * CheckBoxTableModel. The delegate's parent should be the view, since repainting and persistent
 * editors go through it.
 */
#include "CheckBoxTableDelegate.h"

#include "CheckBoxTableModel.h"
#include "CustomLineEdit.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "Edition.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMouseEvent>

CheckBoxTableDelegate::CheckBoxTableDelegate(QObject* parent, int checkCol, int httpsCol, int type)
    : QStyledItemDelegate(parent), checkColumn(checkCol), httpsColumn(httpsCol), modelType(type)
{
}

// httpsColumn may be negative for tables without such a column; edition and page type must fit
// too.
bool CheckBoxTableDelegate::isHttpsCell(const QModelIndex& index) const
{
    const int ed = currentEdition();
    return httpsColumn >= 0 && index.column() == httpsColumn && (ed == 42 || ed == 20)
           && (modelType == CheckBoxTableModel::SearchModel || modelType == CheckBoxTableModel::ExtranetSearchModel);
}

bool CheckBoxTableDelegate::copyEditorCell(const QModelIndex& index) const
{
    if (currentEdition() != 57 || modelType != CheckBoxTableModel::SearchModel)
        return false;
    switch (index.column()) {
    case 1: case 6: case 7: case 8: case 9: case 10: case 12:
        return true;
    default:
        return false;
    }
}

void CheckBoxTableDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    // The model has no check-state role, so the base call leaves the indicator to us.
    QStyledItemDelegate::initStyleOption(option, index);
    if (option->version < 4 || option->type != QStyleOption::SO_ViewItem)
        return;
    option->index = index;
    if (checkColumn != -1 && (index.column() == checkColumn || isHttpsCell(index))) {
        option->features |= QStyleOptionViewItem::HasCheckIndicator;
        if (const CheckBoxTableModel* m = CheckBoxTableModel::getProxySourceModel(index.model()))
            option->checkState = index.column() == checkColumn ? m->getCheckState(index) : m->getHttpsCheckState(index);
    } else if (index.column() == 1) {
        option->font.setUnderline(true);  // the address opens the device's web page
    }
}

bool CheckBoxTableDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                        const QModelIndex& index)
{
    auto* view = qobject_cast<QAbstractItemView*>(parent());
    const bool press = event->type() == QEvent::MouseButtonPress;
    // A press on a cell first closes the copy field opened earlier, before a new one may open
    // below.
    if (press && currentEdition() == 57 && editIndex.isValid() && modelType == CheckBoxTableModel::SearchModel && view)
        view->closePersistentEditor(editIndex);

    const bool checkCell = index.column() == checkColumn || isHttpsCell(index);
    if (press && checkCell && (model->flags(index) & Qt::ItemIsUserCheckable)) {
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() != Qt::LeftButton)
            return false;
        // The option passed in lacks the check indicator, so a copy is completed first; without it
        // the style could not tell where the box stands.
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QWidget* w = opt.widget;
        QStyle* style = w ? w->style() : QApplication::style();
        const QRect r = style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, w);
        // A press beside the box is left to the view and toggles nothing.
        if (!r.contains(me->pos()))
            return false;
        CheckBoxTableModel* m = CheckBoxTableModel::getProxySourceModel(model);
        if (!m)
            return false;
        if (index.column() == checkColumn) {
            m->setCheckState(index, m->getCheckState(index) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
            // Storing a state sends no signal, so the header's box is brought up to date here, and
            // the viewport is repainted below for the same reason.
            m->updateTableHeadCheckState();
        } else {
            m->setHttpsCheckState(index, m->getHttpsCheckState(index) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
            m->updateTableHttpsHeadCheckState();
        }
        if (view)
            view->viewport()->update();
        return true;
    }
    if (press && copyEditorCell(index) && static_cast<QMouseEvent*>(event)->button() == Qt::RightButton && view) {
        // Persistent editors open even though the model's flags lack ItemIsEditable.
        editIndex = index;
        view->openPersistentEditor(index);
    }
    return false;
}

QWidget* CheckBoxTableDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                             const QModelIndex& index) const
{
    if (!copyEditorCell(index))
        return QStyledItemDelegate::createEditor(parent, option, index);
    auto* edit = new CustomLineEdit(parent);
    edit->setFocus(Qt::OtherFocusReason);
    // Read-only, as the field serves for selecting and copying; the model's setData refuses
    // changes anyway.
    edit->setReadOnly(true);
    edit->setAlignment(Qt::AlignHCenter);
    return edit;
}

void CheckBoxTableDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    if (!index.isValid() || !copyEditorCell(index))
        return;
    // Read through the index's own model, so a sorted or filtered proxy row gives its own text.
    if (auto* edit = qobject_cast<QLineEdit*>(editor))
        edit->setText(index.model()->data(index, Qt::DisplayRole).toString());
}

void CheckBoxTableDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                 const QModelIndex& index) const
{
    // The field fills the whole cell, so the painted text does not show beside it.
    if (copyEditorCell(index))
        editor->setGeometry(option.rect);
}
