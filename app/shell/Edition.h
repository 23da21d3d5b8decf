#pragma once

#include <initializer_list>

#include <QEvent>

#include "Singleton.h"
#include "WZAppSetting.h"

// The edition number of config.xml decides many details of the windows; these helpers keep the
// per-edition tables readable.
inline WZAppSetting* appSetting() { return Singleton<WZAppSetting>::instance(); }

inline int currentEdition() { return appSetting()->edition; }

inline bool editionIn(std::initializer_list<int> editions)
{
    const int e = currentEdition();
    for (int x : editions)
        if (x == e)
            return true;
    return false;
}

// Broadcast events of the settings object.
constexpr QEvent::Type kLanguageChangedEvent = QEvent::Type(WZAppSetting::LanguageChangedEvent);
constexpr QEvent::Type kProtocolChangedEvent = QEvent::Type(WZAppSetting::ProtocolChangedEvent);
constexpr QEvent::Type kAutoRefreshEvent = QEvent::Type(WZAppSetting::AutoRefreshEvent);

inline bool isTextEvent(const QEvent* e)
{
    return e->type() == kLanguageChangedEvent || e->type() == kProtocolChangedEvent;
}
