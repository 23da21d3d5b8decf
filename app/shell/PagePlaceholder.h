#pragma once

#include <QFrame>
#include <QString>

class DeviceInfo;
class QLabel;

// Stand-in for a page whose own issue has not landed yet: it shows the page's caption and keeps
// the filter the main window hands it. Each page class derives from it with the page's real
// name and the members the main window and the search page call.
class PagePlaceholder : public QFrame {
    Q_OBJECT
public:
    PagePlaceholder(QWidget* parent, int captionTextId);
    ~PagePlaceholder() override;

    void setFilterCol(int column) { filterColumn_ = column; }
    void setFilterString(const QString& text) { filterText_ = text; }
    void updateTableViewAll() {}
    void updateTableView(DeviceInfo*, bool) {}
    void InitText();

    int filterColumn() const { return filterColumn_; }
    QString filterText() const { return filterText_; }
    int captionTextId() const { return captionTextId_; }

protected:
    void customEvent(QEvent* event) override;

private:
    QLabel* caption_;
    int captionTextId_;
    int filterColumn_ = -1;
    QString filterText_;
};
