/*
 * Draws the progress bar with the application's style from two atomics of the device record, the
 * page status and the per-cent, which it reads afresh at each paint.
 */
#include "UpgradeStatusDelegate.h"

#include "CheckBoxTableModel.h"
#include "DeviceInfo.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOptionProgressBar>

namespace {
constexpr int kUploading = 12;
}

UpgradeStatusDelegate::UpgradeStatusDelegate(CheckBoxTableModel* model, QObject* parent)
    : QStyledItemDelegate(parent), model_(model)
{
}

void UpgradeStatusDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const DeviceInfo* record = model_ ? model_->objectPointFromIndex(index) : nullptr;
    // An index without a record, or a null model, also falls back to the plain text cell.
    if (!record || record->pageStatus[DeviceInfo::PAGE_UPGRADE].load() != kUploading) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionProgressBar bar;
    bar.rect = option.rect.adjusted(2, 3, -2, -3);
    bar.minimum = 0;
    bar.maximum = 100;
    // Values outside the range are pinned to its ends, so -1 is drawn as 0%.
    bar.progress = qBound(0, record->upgradePercent.load(), 100);
    bar.text = QStringLiteral("%1%").arg(bar.progress);
    bar.textVisible = true;
    bar.state = option.state | QStyle::State_Enabled;
    QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
}
