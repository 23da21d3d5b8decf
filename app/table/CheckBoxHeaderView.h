#pragma once

#include <QHeaderView>

class QCheckBox;

// Horizontal header that paints a select-all box into the check column's section and, on the
// https pages of editions 20 and 42, a second one into the https column's section.
class CheckBoxHeaderView : public QHeaderView {
    Q_OBJECT
public:
    CheckBoxHeaderView(Qt::Orientation orientation, QWidget* parent, int checkColumn, int httpsColumn);
    ~CheckBoxHeaderView() override;

    int checkColumn;
    Qt::CheckState headCheckState = Qt::Unchecked;
    int httpsColumn;
    Qt::CheckState headHttpsCheckState = Qt::Unchecked;

    // Rectangles of the two boxes in header coordinates; null when the box is not painted.
    QRect checkBoxRect() const;
    QRect httpsBoxRect() const;
    void repaintSection(int logicalIndex) { updateSection(logicalIndex); }

signals:
    void updateHeadCheckStateToModel(Qt::CheckState state);
    void updateHeadHttpsCheckStateToModel(Qt::CheckState state);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

private:
    bool httpsBoxShown() const;
    int boxTop() const;
    int checkX0() const;
    void drawBox(QPainter* painter, const QRect& box, Qt::CheckState state, bool withWidget) const;
    static Qt::CheckState toggled(Qt::CheckState s) { return s == Qt::Checked ? Qt::Unchecked : Qt::Checked; }

    QCheckBox* checkBox;
};
