// The two choices the tool saves into config.xml: the language position ("cursel", on any element)
// and the protocol ("curpro", on elements without "cursel" and "name", where LoadConfig reads it).
#pragma once

#include <QByteArray>

#include <optional>

namespace savedchoices {

// The settings document with the saved choices written in: the values of those real attributes
// (never a word in a comment or a text) are replaced in place, and every other byte stays as it
// was. No value for a document that the settings load refuses (an XML error, a byte its
// encoding does not allow), whose text does not go back to the same bytes through its encoding,
// or that would read differently afterwards in anything but those values: such a file is not
// rewritten. No language writes no "cursel".
std::optional<QByteArray> write(const QByteArray& document, std::optional<int> language, int protocol);

}  // namespace savedchoices
