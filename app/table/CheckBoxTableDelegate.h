#pragma once

#include <QModelIndex>
#include <QStyledItemDelegate>

// Draws and toggles the row check boxes of a device table; in edition 57 it also opens a
// read-only editor on some search-page cells so their text can be copied.
class CheckBoxTableDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    CheckBoxTableDelegate(QObject* parent, int checkColumn, int httpsColumn, int modelType);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    int checkColumn;
    int httpsColumn;
    int modelType;
    QModelIndex editIndex;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    bool isHttpsCell(const QModelIndex& index) const;
    bool copyEditorCell(const QModelIndex& index) const;
};
