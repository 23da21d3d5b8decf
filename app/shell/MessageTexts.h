// Texts many pages show in their message boxes (numbers of the language files' entries).
#pragma once

constexpr int kMessageTitle = 6;     // the message boxes' title
constexpr int kNoCredentials = 222;  // no user name or password entered
// A new password holds a character the device cannot keep (DevicePassword): nothing was sent.
constexpr int kPasswordNotCarried = 410;
