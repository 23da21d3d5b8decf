// The tool's settings object (config.xml) and its broadcast point for window objects.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <atomic>
#include <mutex>

class QTimer;

class WZAppSetting : public QObject {
    Q_OBJECT
public:
    // Broadcast event types posted to every registered window object.
    enum BroadcastEvent {
        LanguageChangedEvent = 1005,
        ProtocolChangedEvent = 1017,
        AutoRefreshEvent = 1019,
    };
    static constexpr int kRefreshIntervalMs = 5000;

    WZAppSetting();
    ~WZAppSetting() override;

    void LoadConfig();
    void InitLanguage();
    void UnInitLanguage();
    void ReloadLanguage(int index);
    void SwitchProtocol(int index);
    void SwitchSearchProtocol(int value);
    void SaveToXml();

    void PushWindowObject(QObject* object);
    void PopWindowObject(QObject* object);

    void InitTimer();
    void StopTimer();
    bool IsTimerRunning() const;

    void IsInSearch(bool) {}
    void EnableMenuSettings(bool) {}

    void LockTerminateStatu();
    void UnlockTerminateStatu();
    void SetToolBarFrameTerminate(bool terminated);  // caller holds the terminate lock
    bool GetToolBarFrameTerminate() const;           // caller holds the terminate lock

    // Directory of config.xml and Language/; the application directory unless set (tests).
    QString AppDirectory() const;
    void SetAppDirectory(const QString& dir);

    // File name of the language in use; empty when the edition's language is not configured.
    QString CurrentLanguageFile() const;
    // Path of a language file in Language/, or empty for a name that is not a plain file name.
    QString LanguageFilePath(const QString& fileName) const;
    int RegisteredObjectCount() const;

    // Catalogue text number and Qt translation file of a language file name.
    static int LanguageTextId(const QString& fileName);
    static QString QtTranslationFile(const QString& fileName);
    static bool IsPlainFileName(const QString& name);
    // The roads an edition offers (0 the multicast/web road, 1 the device SDK's private road) and
    // the one it starts on.
    static QVector<int> protocolsOffered(int edition);
    static int startingProtocol(int edition);

    QString version;
    int edition = 0;
    QVector<int> offeredLanguages;
    QVector<int> languageIds;
    QVector<int> protocols;
    // Read by worker items and SDK callbacks while the menus change them.
    std::atomic<int> currentLanguage{0};
    std::atomic<int> currentProtocol{0};
    std::atomic<int> protocolForSearch{0};
    std::atomic<bool> onvifTimeoutsSet{false};
    QVector<QPointer<QObject>> windowObjects;
    QString qmFileName;
    QString defaultUser;
    QString defaultPassword;
    QString alternatePassword;
    QList<QString> languageFiles;
    QTimer* refreshTimer = nullptr;

public slots:
    void HandleTimer();

private:
    void Broadcast(int type);
    QString ConfigPath() const;

    bool toolBarTerminated = false;
    std::mutex terminateLock;
    QString appDir_;
};
