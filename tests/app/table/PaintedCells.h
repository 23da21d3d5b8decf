#pragma once
// What a table view shows as it happens: at each paint of the view's viewport, the text of every
// cell of the watched columns inside the painted region, as the view reads it at that moment. A
// cell the view is not told to repaint keeps the text it was last painted with, as on the screen.

#include "AppTestSupport.h"
#include "CheckBoxTableModel.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QPointer>
#include <QEvent>
#include <QHash>
#include <QPaintEvent>
#include <QStringList>
#include <QVector>

#include <functional>
#include <utility>

namespace jttest {

class PaintedCells : public QObject {
public:
    struct Paint {
        QString text;
        bool during = false;  // the `during` test held when the cell was painted
    };

    // `during` marks the paints of a phase (a run of the page); null marks none.
    PaintedCells(QAbstractItemView* view, QVector<int> columns, std::function<bool()> during = {})
        : view_(view), columns_(std::move(columns)), during_(std::move(during))
    {
        view_->viewport()->installEventFilter(this);
    }
    ~PaintedCells() override
    {
        if (view_)
            view_->viewport()->removeEventFilter(this);
    }

    // Every text painted in (row, column) of the view's model, in order, repeats folded.
    QVector<Paint> history(int row, int column) const { return paints_.value(key(row, column)); }
    // The text the cell shows now; empty when it was never painted.
    QString shown(int row, int column) const
    {
        const QVector<Paint> h = history(row, column);
        return h.isEmpty() ? QString() : h.back().text;
    }
    // The distinct non-empty texts painted in the cell while `during` held.
    QStringList paintedDuring(int row, int column) const
    {
        QStringList out;
        for (const Paint& p : history(row, column))
            if (p.during && !p.text.isEmpty() && !out.contains(p.text))
                out.append(p.text);
        return out;
    }

    // The watched cells whose painted text is not what the model holds now ("row,column: shown |
    // held"); empty when the view shows every watched cell as it is.
    QStringList stale() const
    {
        QStringList out;
        const QAbstractItemModel* model = view_ ? view_->model() : nullptr;
        if (!model)
            return {QStringLiteral("no view")};
        for (int row = 0; row < model->rowCount(); ++row)
            for (int column : columns_) {
                const QString held = model->index(row, column).data(Qt::DisplayRole).toString();
                if (shown(row, column) != held)
                    out << QStringLiteral("%1,%2: '%3' | '%4'").arg(row).arg(column).arg(shown(row, column), held);
            }
        return out;
    }

    // The columns of a page type in an edition that show the given text numbers (-1: none).
    static QVector<int> columnsShowing(int modelType, int edition, const QVector<int>& textNumbers)
    {
        const QVector<int> all = CheckBoxTableModel::columnTextNumbers(modelType, edition);
        QVector<int> out;
        for (int n : textNumbers)
            out.append(all.indexOf(n));
        return out;
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint || !view_ || watched != view_->viewport() || !view_->model())
            return false;
        const QRegion region = static_cast<QPaintEvent*>(event)->region();
        const QAbstractItemModel* model = view_->model();
        const bool during = during_ && during_();
        for (int row = 0; row < model->rowCount(); ++row)
            for (int column : qAsConst(columns_)) {
                const QModelIndex index = model->index(row, column);
                const QRect rect = view_->visualRect(index);
                if (!rect.isValid() || !region.intersects(rect))
                    continue;
                QVector<Paint>& h = paints_[key(row, column)];
                const Paint p{index.data(Qt::DisplayRole).toString(), during};
                if (h.isEmpty() || h.back().text != p.text || h.back().during != p.during)
                    h.append(p);
            }
        return false;
    }

private:
    static qint64 key(int row, int column) { return (qint64(row) << 32) | quint32(column); }

    QPointer<QAbstractItemView> view_;
    QVector<int> columns_;
    std::function<bool()> during_;
    QHash<qint64, QVector<Paint>> paints_;
};

// Every watched cell comes to show what its record holds, without the view being shown again.
inline void expectRowsShown(const PaintedCells& painted)
{
    EXPECT_TRUE(eventually([&] { return painted.stale().isEmpty(); }, 15000))
        << painted.stale().join("; ").toStdString();
}

}  // namespace jttest
