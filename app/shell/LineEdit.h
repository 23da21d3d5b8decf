#pragma once

#include <QLineEdit>

// Line edit that refuses user input beyond a length limit (Latin-1 bytes, one per UTF-16 unit).
class LineEdit : public QLineEdit {
    Q_OBJECT
public:
    LineEdit(QWidget* parent, int limit);

    int limit() const { return limit_; }

private slots:
    void doTextChanged();

private:
    int limit_;
};
