/*
 * Connects a table view with its check box header and the device model behind the sort proxy. A
 * click in the header goes through the view to the source model, and the model's signals bring the
 * resulting state back to the header, which is repainted without a new signal. Mouse events are
 * mapped to source rows to move the hover row. The header is created in the constructor, and a
 * model must then be installed before check states or hovering have any effect.
 */
#include "CheckBoxTableView.h"

#include "CheckBoxHeaderView.h"
#include "CheckBoxTableDelegate.h"
#include "CheckBoxTableModel.h"
#include "Singleton.h"
#include "WZAppSetting.h"

#include <QMouseEvent>
#include <QShowEvent>
#include <QSortFilterProxyModel>
#include <QWheelEvent>

CheckBoxTableView::CheckBoxTableView(QWidget* parent) : QTableView(parent)
{
    InitStyle();
}

void CheckBoxTableView::InitStyle()
{
    const int ed = Singleton<WZAppSetting>::instance()->edition;
    header = new CheckBoxHeaderView(Qt::Horizontal, this, 0, 2);
    setHorizontalHeader(header);
    connect(header, &CheckBoxHeaderView::updateHeadCheckStateToModel, this,
            &CheckBoxTableView::updateHeadCheckStateToModel);
    connect(header, &QHeaderView::sectionClicked, this, &CheckBoxTableView::sortByColumnRes);
    connect(header, &CheckBoxHeaderView::updateHeadHttpsCheckStateToModel, this,
            &CheckBoxTableView::updateHeadHttpsCheckStateToModel);
    // sectionClicked is emitted only for clickable sections, and sorting hangs on that signal.
    header->setSectionsClickable(true);
    verticalHeader()->hide();
    header->show();
    header->setFixedHeight(30);
    header->setDefaultAlignment(Qt::AlignCenter);
    header->setStretchLastSection(ed != 40);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Edition 57 opens an editor as soon as a cell becomes current; elsewhere no user action opens
    // one.
    setEditTriggers(ed == 57 ? QAbstractItemView::CurrentChanged : QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setShowGrid(false);
    setFocusPolicy(Qt::NoFocus);
    setAlternatingRowColors(true);
    // Without tracking, move events arrive only while a button is held, and the hover row would
    // not follow the pointer.
    setAttribute(Qt::WA_MouseTracking, true);
}

// Expects the sort proxy as model and looks up the table model behind it for the type and the
// signals. An httpsColumn of -1 means there is no second check column. Call it once per view,
// since it adds connections and removes none.
void CheckBoxTableView::installDelegate(QAbstractItemModel* model, int checkColumn, int httpsColumn)
{
    header->checkColumn = checkColumn;
    header->httpsColumn = httpsColumn;
    setModel(model);
    CheckBoxTableModel* src = CheckBoxTableModel::getProxySourceModel(model);
    auto* delegate = new CheckBoxTableDelegate(this, checkColumn, httpsColumn, src ? src->type() : -1);
    if (src) {
        connect(src, &CheckBoxTableModel::dataChangeToheader, this, &CheckBoxTableView::updateHeadCheckStateToDelgate);
        if (httpsColumn >= 0)
            connect(src, &CheckBoxTableModel::dataChangeToHttpsHeader, this,
                    &CheckBoxTableView::updateHeadHttpsCheckStateToDelgate);
    }
    setItemDelegate(delegate);
    // A language or protocol change resets the model with new header texts.
    connect(model, &QAbstractItemModel::modelReset, this, &CheckBoxTableView::fitColumnsToHeaderTexts);
    connect(model, &QAbstractItemModel::headerDataChanged, this, &CheckBoxTableView::fitColumnsToHeaderTexts);
}

void CheckBoxTableView::fitColumnsToHeaderTexts()
{
    if (!model())
        return;
    // Applies the style's font first, so that the size hints below measure the text as it will be
    // drawn.
    header->ensurePolished();
    for (int c = 0; c < header->count(); ++c) {
        // A hidden section reports width 0 and would otherwise always count as too narrow.
        if (header->isSectionHidden(c))
            continue;
        const int needed = header->sectionSizeHint(c);
        // A width of 80 with a hint of 95 becomes 95; a width of 120 stays.
        if (columnWidth(c) < needed)
            setColumnWidth(c, needed);
    }
}

void CheckBoxTableView::showEvent(QShowEvent* event)
{
    QTableView::showEvent(event);
    fitColumnsToHeaderTexts();
}

void CheckBoxTableView::setModelAndDelegate(QAbstractItemModel* model, int checkColumn)
{
    installDelegate(model, checkColumn, -1);
}

void CheckBoxTableView::setHttpsModelAndDelegate(QAbstractItemModel* model, int checkColumn, int httpsColumn)
{
    installDelegate(model, checkColumn, httpsColumn);
}

Qt::CheckState CheckBoxTableView::getHeadCheckState() const
{
    return header ? header->headCheckState : Qt::Unchecked;
}

// Passes the header's state to the model, then tells the page, even when no source model is found.
void CheckBoxTableView::updateHeadCheckStateToModel(Qt::CheckState state)
{
    if (CheckBoxTableModel* m = CheckBoxTableModel::getProxySourceModel(model()))
        m->updateTableViewCheckState(state);
    emit headCheckChanged(state);
}

void CheckBoxTableView::updateHeadHttpsCheckStateToModel(Qt::CheckState state)
{
    if (CheckBoxTableModel* m = CheckBoxTableModel::getProxySourceModel(model()))
        m->updateTableViewHttpsCheckState(state);
    emit headHttpsCheckChanged(state);
}

// The way back from model to header. It neither calls the model nor emits headCheckChanged, so a
// change of one row cannot loop back as a select-all.
void CheckBoxTableView::updateHeadCheckStateToDelgate(Qt::CheckState state)
{
    if (!header || header->headCheckState == state)
        return;
    header->headCheckState = state;
    header->repaintSection(header->checkColumn);
}

void CheckBoxTableView::updateHeadHttpsCheckStateToDelgate(Qt::CheckState state)
{
    if (!header || header->headHttpsCheckState == state)
        return;
    header->headHttpsCheckState = state;
    header->repaintSection(header->httpsColumn);
}

// Sorts through the proxy, so source rows, and with them hoverRow, keep their numbers.
void CheckBoxTableView::sortByColumnRes(int column)
{
    sortByColumn(column, header ? header->sortIndicatorOrder() : Qt::AscendingOrder);
}

// Returns the source row, not the visible one: if the top line shows source row 7, the result is
// 7. Where there is no cell, both row and column are -1.
int CheckBoxTableView::sourceRowAt(const QPoint& pos, int* column)
{
    const QModelIndex src = CheckBoxTableModel::getSourceIndex(indexAt(pos));
    *column = src.isValid() ? src.column() : -1;
    return src.isValid() ? src.row() : -1;
}

void CheckBoxTableView::mouseMoveEvent(QMouseEvent* event)
{
    int column = -1;
    const int row = sourceRowAt(event->pos(), &column);
    setCursor(column == 1 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    updateRow(row);
    QAbstractItemView::mouseMoveEvent(event);
}

void CheckBoxTableView::wheelEvent(QWheelEvent* event)
{
    int column = -1;
    updateRow(sourceRowAt(event->position().toPoint(), &column));
    QAbstractScrollArea::wheelEvent(event);
}

void CheckBoxTableView::leaveEvent(QEvent* event)
{
    updateRow(-1);
    QWidget::leaveEvent(event);
}

// Takes a source row, or -1 for none. Moving from 3 to 5 repaints the cells of both rows; moving
// from 3 to -1 repaints row 3 only.
void CheckBoxTableView::updateRow(int row)
{
    if (row == hoverRow)
        return;
    CheckBoxTableModel* m = CheckBoxTableModel::getProxySourceModel(model());
    auto* proxy = qobject_cast<QSortFilterProxyModel*>(model());
    if (!m || !proxy)
        return;
    // Set before the repaints, so that cells drawn afterwards find the new row in the model.
    m->setHoverRow(row);
    for (int c = m->columnCount() - 1; c >= 0; --c) {
        if (hoverRow != -1)
            update(proxy->mapFromSource(m->index(hoverRow, c)));
        if (row != -1)
            update(proxy->mapFromSource(m->index(row, c)));
    }
    // Stored last because the loop still needs the old row.
    hoverRow = row;
}
