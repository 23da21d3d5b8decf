// The tool's main window.
#pragma once

#include <QFrame>

class MainFrame : public QFrame {
    Q_OBJECT
public:
    explicit MainFrame(QWidget* parent = nullptr);
    ~MainFrame() override;
};
