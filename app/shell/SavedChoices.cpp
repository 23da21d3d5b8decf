#include "SavedChoices.h"

#include <QString>
#include <QTextCodec>
#include <QVector>
#include <QXmlStreamReader>

namespace savedchoices {
namespace {

const QLatin1String kLanguage("cursel");
const QLatin1String kProtocol("curpro");
const QLatin1String kEntry("name");

struct Attribute {
    QString name;  // qualified
    QString value;
    bool fromDtd;  // a default of the document type: no text of its own to change
    bool operator==(const Attribute& o) const { return name == o.name && value == o.value && fromDtd == o.fromDtd; }
};

struct Element {
    QString name;
    QVector<Attribute> attributes;
    bool operator==(const Element& o) const { return name == o.name && attributes == o.attributes; }
};

// The new value of an owned attribute of an element with these attribute names, if any.
std::optional<QString> choiceFor(const QString& attribute, bool hasLanguage, bool hasEntry,
                                 std::optional<int> language, int protocol)
{
    if (attribute == kLanguage && language)
        return QString::number(*language);
    if (attribute == kProtocol && !hasLanguage && !hasEntry)
        return QString::number(protocol);
    return std::nullopt;
}

// Every start element with its attributes as the settings load reads them (its reader on the
// same bytes); nullopt where that reader stops with an error.
std::optional<QVector<Element>> elementsOf(const QByteArray& document, QString* declaredEncoding = nullptr)
{
    QVector<Element> elements;
    QXmlStreamReader r(document);
    while (!r.atEnd()) {
        r.readNext();
        if (r.tokenType() == QXmlStreamReader::StartDocument && declaredEncoding)
            *declaredEncoding = r.documentEncoding().toString();
        if (!r.isStartElement())
            continue;
        Element e{r.qualifiedName().toString(), {}};
        for (const QXmlStreamAttribute& a : r.attributes())
            e.attributes.append({a.qualifiedName().toString(), a.value().toString(), a.isDefault()});
        elements.append(e);
    }
    if (r.hasError())
        return std::nullopt;
    return elements;
}

// The codec of the document and the length of its byte-order mark.
QTextCodec* codecOf(const QByteArray& document, const QString& declared, int* bomLength)
{
    struct Bom {
        const char* bytes;
        int length;
        const char* codec;
    };
    static const Bom kBoms[] = {
        {"\xFF\xFE\x00\x00", 4, "UTF-32LE"}, {"\x00\x00\xFE\xFF", 4, "UTF-32BE"}, {"\xEF\xBB\xBF", 3, "UTF-8"},
        {"\xFF\xFE", 2, "UTF-16LE"},         {"\xFE\xFF", 2, "UTF-16BE"},
    };
    for (const Bom& b : kBoms) {
        if (document.startsWith(QByteArray(b.bytes, b.length))) {
            *bomLength = b.length;
            return QTextCodec::codecForName(b.codec);
        }
    }
    *bomLength = 0;
    return QTextCodec::codecForName(declared.isEmpty() ? QByteArray("UTF-8") : declared.toLatin1());
}

struct Span {
    int begin;  // characters of the text
    int end;
    QString value;
};

// The values to replace in one start tag, text[begin, end) ("<name ...>" or "<name .../>");
// false when the tag does not read as the reader reported it.
bool tagSpans(const QString& text, int begin, int end, const QString& name, std::optional<int> language,
              int protocol, bool hasLanguage, bool hasEntry, QVector<Span>& spans)
{
    if (begin < 0 || end > text.size() || text.midRef(begin, 1 + name.size()) != QString(QLatin1Char('<') + name))
        return false;
    int i = begin + 1 + name.size();
    for (;;) {
        while (i < end && text.at(i).isSpace())
            ++i;
        if (i >= end)
            return false;
        if (text.at(i) == QLatin1Char('>') || text.at(i) == QLatin1Char('/'))
            return true;
        const int nameBegin = i;
        while (i < end && !text.at(i).isSpace() && text.at(i) != QLatin1Char('='))
            ++i;
        const QString attribute = text.mid(nameBegin, i - nameBegin);
        while (i < end && text.at(i).isSpace())
            ++i;
        if (i >= end || text.at(i) != QLatin1Char('='))
            return false;
        ++i;
        while (i < end && text.at(i).isSpace())
            ++i;
        if (i >= end || (text.at(i) != QLatin1Char('"') && text.at(i) != QLatin1Char('\'')))
            return false;
        const QChar quote = text.at(i);
        const int valueBegin = i + 1;
        const int valueEnd = text.indexOf(quote, valueBegin);
        if (valueEnd < 0 || valueEnd >= end)
            return false;
        if (const auto value = choiceFor(attribute, hasLanguage, hasEntry, language, protocol))
            spans.append({valueBegin, valueEnd, *value});
        i = valueEnd + 1;
    }
}

}  // namespace

std::optional<QByteArray> write(const QByteArray& document, std::optional<int> language, int protocol)
{
    // A document the load refused is not the user's settings as the tool knows them.
    QString declared;
    const auto before = elementsOf(document, &declared);
    if (!before)
        return std::nullopt;

    // The text, only when it goes back to the very same bytes.
    int bom = 0;
    QTextCodec* codec = codecOf(document, declared, &bom);
    if (!codec)
        return std::nullopt;
    const QByteArray body = document.mid(bom);
    auto encode = [codec](const QString& s) {
        QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
        return codec->fromUnicode(s.constData(), s.size(), &state);
    };
    QTextCodec::ConverterState decoding(QTextCodec::IgnoreHeader);
    const QString text = codec->toUnicode(body.constData(), body.size(), &decoding);
    if (decoding.invalidChars != 0 || decoding.remainingChars != 0 || encode(text) != body)
        return std::nullopt;

    // Where the owned values stand: each start tag ends where the reader says, and begins at the
    // last '<' before that (none can stand in an attribute value).
    QVector<Span> spans;
    QXmlStreamReader r(text);
    while (!r.atEnd()) {
        r.readNext();
        if (!r.isStartElement())
            continue;
        const QXmlStreamAttributes a = r.attributes();
        const bool hasLanguage = a.hasAttribute(kLanguage);
        const bool hasEntry = a.hasAttribute(kEntry);
        bool owned = false;
        for (const QXmlStreamAttribute& attribute : a)
            owned = owned || (!attribute.isDefault() &&
                              choiceFor(attribute.qualifiedName().toString(), hasLanguage, hasEntry, language, protocol));
        if (!owned)
            continue;
        const int end = int(r.characterOffset());
        const int begin = text.lastIndexOf(QLatin1Char('<'), end - 1);
        if (!tagSpans(text, begin, end, r.qualifiedName().toString(), language, protocol, hasLanguage, hasEntry, spans))
            return std::nullopt;
    }
    if (r.hasError())
        return std::nullopt;

    // Bytes between the values are copied, never re-encoded; each piece of text is checked to
    // stand at those bytes (a codec with shift states may not give them piece by piece).
    QByteArray out = document.left(bom);
    QString newText;
    int textAt = 0;
    int bodyAt = 0;
    for (const Span& s : spans) {
        const QByteArray kept = encode(text.mid(textAt, s.begin - textAt));
        const QByteArray value = encode(text.mid(s.begin, s.end - s.begin));
        if (body.mid(bodyAt, kept.size()) != kept || body.mid(bodyAt + kept.size(), value.size()) != value)
            return std::nullopt;
        out += body.mid(bodyAt, kept.size()) + encode(s.value);
        bodyAt += kept.size() + value.size();
        newText += text.midRef(textAt, s.begin - textAt).toString() + s.value;
        textAt = s.end;
    }
    out += body.mid(bodyAt);
    newText += text.midRef(textAt).toString();

    // The new file reads as the old one with the new values, and nothing else changed.
    QVector<Element> expected = *before;
    for (Element& e : expected) {
        bool hasLanguage = false, hasEntry = false;
        for (const Attribute& a : e.attributes) {
            hasLanguage = hasLanguage || a.name == kLanguage;
            hasEntry = hasEntry || a.name == kEntry;
        }
        for (Attribute& a : e.attributes)
            if (const auto value = choiceFor(a.name, hasLanguage, hasEntry, language, protocol); value && !a.fromDtd)
                a.value = *value;
    }
    QTextCodec::ConverterState redecoding(QTextCodec::IgnoreHeader);
    const QByteArray newBody = out.mid(bom);
    if (codec->toUnicode(newBody.constData(), newBody.size(), &redecoding) != newText || elementsOf(out) != expected)
        return std::nullopt;
    return out;
}

}  // namespace savedchoices
