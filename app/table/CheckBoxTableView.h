#pragma once

#include <QTableView>

class CheckBoxHeaderView;

// The device table of every page: row check boxes, a select-all box in the header, a tracked
// hover row and sorting by a click on a header section.
class CheckBoxTableView : public QTableView {
    Q_OBJECT
public:
    explicit CheckBoxTableView(QWidget* parent = nullptr);

    void InitStyle();
    void setModelAndDelegate(QAbstractItemModel* model, int checkColumn);
    void setHttpsModelAndDelegate(QAbstractItemModel* model, int checkColumn, int httpsColumn);
    Qt::CheckState getHeadCheckState() const;
    void updateRow(int row);
    // Widens each column whose header text would be cut (never narrows one); runs again by
    // itself whenever the header texts change, as on a language switch, and when the view is
    // shown, after its page has set the widths of its edition.
    void fitColumnsToHeaderTexts();

    CheckBoxHeaderView* headerView() const { return header; }
    int getHoverRow() const { return hoverRow; }

signals:
    void headCheckChanged(Qt::CheckState state);
    void headHttpsCheckChanged(Qt::CheckState state);

public slots:
    void updateHeadCheckStateToModel(Qt::CheckState state);
    void updateHeadCheckStateToDelgate(Qt::CheckState state);
    void sortByColumnRes(int column);
    void updateHeadHttpsCheckStateToModel(Qt::CheckState state);
    void updateHeadHttpsCheckStateToDelgate(Qt::CheckState state);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void installDelegate(QAbstractItemModel* model, int checkColumn, int httpsColumn);
    int sourceRowAt(const QPoint& pos, int* column);

    CheckBoxHeaderView* header = nullptr;
    int hoverRow = -1;
};
