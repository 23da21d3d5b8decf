/*
 * Declares a bar that reports user actions through signals and leaves moving, closing and
 * minimising the window to whoever connects to them. Language and protocol choices go to the
 * application settings instead. The mode is fixed at construction and, with the edition, decides
 * which pointers below are set.
 */
#pragma once

#include <QFrame>
#include <QList>
#include <QPoint>
#include <QStringList>
#include <QVector>

class QAction;
class QLabel;
class QMenu;
class QToolButton;

// Header band of the main window (main-window mode) or title bar of a frameless dialog.
class TitleBarFrame : public QFrame {
    Q_OBJECT
public:
    // Dialog mode creates only a title label and a close button; the menus, logos and other
    // buttons belong to main-window mode.
    TitleBarFrame(QWidget* parent, bool mainWindowMode);
    ~TitleBarFrame() override;

    void SetTitle(const QString& title);
    void InitText();

    // Read by tests and by the about box; null when the mode or edition has no such widget.
    QMenu* mainMenu() const { return menu_; }
    QMenu* languageMenu() const { return languageMenu_; }
    QMenu* protocolMenu() const { return protocolMenu_; }
    QMenu* searchProtocolMenu() const { return searchProtoMenu_; }
    // The lists are returned by reference and refilled on each text change, so action pointers
    // taken from them should not be kept.
    const QList<QAction*>& languageItems() const { return languageItems_; }
    const QList<QAction*>& protocolItems() const { return protocolItems_; }
    const QList<QAction*>& searchProtocolItems() const { return searchProtoItems_; }
    QLabel* titleLabel() const { return titleLabel_; }

    // Body text of the about box for the current edition.
    static QString aboutText();

signals:
    // OnBtnClose passes -1.
    void CloseRequest(int);
    void MinReqest();
    void Restore();
    void RestoreOrMax();
    // Carries the wanted screen position of this frame's top left corner, not a distance moved.
    void TitleMoveRequest(QPoint);

public slots:
    void OnBtnInfo();
    void OnBtnClose();
    void OnRestore();
    void ChangeLanguage(QAction* action);
    void ShowAboutWindow();
    void ChangeProtocol(QAction* action);
    void ShowSearchProtoWindow();
    void ChangeSearchProto(QAction* action);

protected:
    void customEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void CreateWidget();
    void CreateLayout();
    void CreateConnection();
    static void rebuildItems(QMenu* menu, QList<QAction*>& items, const QStringList& texts,
                             const QVector<bool>& checked);
    void buildLanguageItems();
    void buildProtocolItems();
    void buildSearchProtoItems();
    QLabel* makeLogo(const QString& resource);

    QLabel* topSubLogo_ = nullptr;
    QLabel* logo_ = nullptr;
    QLabel* subLogo_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QToolButton* infoButton_ = nullptr;
    QToolButton* languageButton_ = nullptr;
    QToolButton* minButton_ = nullptr;
    QToolButton* restoreButton_ = nullptr;
    QToolButton* closeButton_ = nullptr;
    QToolButton* maxButton_ = nullptr;
    QToolButton* searchProtoButton_ = nullptr;
    bool mainWindowMode_ = false;
    bool dragging_ = false;
    bool showLogo_ = true;
    // Which button the next OnRestore shows: true for maxButton_, false for restoreButton_.
    bool restoreToggle_ = false;
    // Set on a left press and meaningful only while dragging_ is true.
    QPoint pressPos_;
    QMenu* menu_ = nullptr;
    QMenu* languageMenu_ = nullptr;
    QMenu* protocolMenu_ = nullptr;
    QMenu* searchProtoMenu_ = nullptr;
    QAction* languageEntry_ = nullptr;
    QAction* aboutEntry_ = nullptr;
    QAction* protocolEntry_ = nullptr;
    // The order matches the menu, because the Change slots turn an action into its index here.
    QList<QAction*> languageItems_;
    QList<QAction*> protocolItems_;
    QList<QAction*> searchProtoItems_;
};
