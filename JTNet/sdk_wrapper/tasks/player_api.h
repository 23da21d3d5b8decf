// The player's flat API as the JSON device API's tasks see it. The player names its message
// callback type `jt_message_callback` as this API does for another shape; inside the tasks the
// player's one is called `jtplay_message_callback`, so both headers can meet in one file.
#pragma once

#define jt_message_callback jtplay_message_callback
#include <JTPlay.h>
#include <recording/RecordRequests.h>
#include <render/RenderTypes.h>
#undef jt_message_callback
