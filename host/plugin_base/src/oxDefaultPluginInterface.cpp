/*
 * Loads a JSON description once, in the constructor, and answers the descriptive queries from the
 * parsed document. Each getter fetches the top-level object through root() and looks up its key,
 * relying on Qt's JSON conversions to turn a missing or wrongly typed value into an empty or false
 * result. No getter therefore needs to know whether loading succeeded. The identifier is separate
 * state, set by the caller and not taken from the JSON.
 */
#include "oxDefaultPluginInterface.h"

#include "oxLog.h"

#include <QFile>
#include <QJsonParseError>
#include <QJsonValue>

struct oxDefaultPluginInterface::Private {
    QString identifier;
    QJsonDocument description;
};

oxDefaultPluginInterface::oxDefaultPluginInterface(const QString& resourcePath) : d(new Private)
{
    if (resourcePath.isNull()) return;

    QFile file(resourcePath);
    if (!file.open(QIODevice::ReadOnly)) {
        oxLog::Error(QStringLiteral("Could not load plugin resources: %1").arg(resourcePath));
        return;
    }
    QJsonParseError error;
    // On a parse error fromJson returns a null document, which root() turns into an empty object.
    d->description = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        oxLog::Error(QStringLiteral("Could not parse plugin info: %1").arg(error.errorString()));
}

oxDefaultPluginInterface::~oxDefaultPluginInterface()
{
    // This object is the sole owner of d, as copying is deleted in the class.
    delete d;
}

QJsonObject oxDefaultPluginInterface::root() const
{
    return d->description.isObject() ? d->description.object() : QJsonObject();
}

bool oxDefaultPluginInterface::isCorePlugin() const
{
    // Only a JSON boolean counts: the string "true" still gives false.
    return root().value(QStringLiteral("core")).toBool(false);
}

QString oxDefaultPluginInterface::name() const
{
    return root().value(QStringLiteral("name")).toString();
}

QString oxDefaultPluginInterface::description() const
{
    return root().value(QStringLiteral("description")).toString();
}

QIcon oxDefaultPluginInterface::icon() const
{
    const QJsonValue v = root().value(QStringLiteral("icon"));
    // The string is used as the icon's file or resource path; any other type gives a null icon.
    return v.isString() ? QIcon(v.toString()) : QIcon();
}

oxPluginInterface::ReferenceList oxDefaultPluginInterface::references() const
{
    return readReferences(root().value(QStringLiteral("references")).toArray());
}

oxPluginInterface::ContactList oxDefaultPluginInterface::authors() const
{
    return readContacts(root().value(QStringLiteral("authors")).toArray());
}

oxPluginInterface::ContactList oxDefaultPluginInterface::maintainers() const
{
    return readContacts(root().value(QStringLiteral("maintainers")).toArray());
}

oxPluginInterface::ContactList oxDefaultPluginInterface::readContacts(const QJsonArray& array)
{
    ContactList list;
    for (const QJsonValue& v : array) {
        // The list keeps one entry per array element, so a plain string in the array yields a
        // contact with empty fields.
        const QJsonObject o = v.toObject();
        list.append(Contact{o.value(QStringLiteral("name")).toString(),
                            o.value(QStringLiteral("email")).toString()});
    }
    return list;
}

oxPluginInterface::ReferenceList oxDefaultPluginInterface::readReferences(const QJsonArray& array)
{
    ReferenceList list;
    for (const QJsonValue& v : array) {
        const QJsonObject o = v.toObject();
        list.append(Reference{o.value(QStringLiteral("text")).toString(),
                              o.value(QStringLiteral("url")).toString()});
    }
    return list;
}

void oxDefaultPluginInterface::setIdentifier(const QString& identifier)
{
    d->identifier = identifier;
}

// The reference points into d, so it sees later setIdentifier calls and ends with this object.
const QString& oxDefaultPluginInterface::identifier() const
{
    return d->identifier;
}
