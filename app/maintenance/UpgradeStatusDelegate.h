// Paints a device's status cell on the upgrade page as a progress bar while its firmware is being
// sent (status 12, the per-cent of the upload), as plain text otherwise.
#pragma once

#include <QStyledItemDelegate>

class CheckBoxTableModel;

class UpgradeStatusDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    UpgradeStatusDelegate(CheckBoxTableModel* model, QObject* parent);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    CheckBoxTableModel* model_;
};
