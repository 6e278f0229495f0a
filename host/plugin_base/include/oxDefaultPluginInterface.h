#pragma once
// Descriptive half of the plug-in interface, answered from the plug-in's compiled-in
// description "info.json" (a Qt resource under ":/OX/plugin/<class name>/").

#include "oxPluginInterface.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

class oxDefaultPluginInterface : public oxPluginInterface {
public:
    // Reads and parses the description resource once. A null path reads nothing; a missing
    // resource or invalid JSON is written to the host log and leaves every answer empty.
    explicit oxDefaultPluginInterface(const QString& resourcePath = QString());
    ~oxDefaultPluginInterface() override;

    oxDefaultPluginInterface(const oxDefaultPluginInterface&) = delete;
    oxDefaultPluginInterface& operator=(const oxDefaultPluginInterface&) = delete;

    bool isCorePlugin() const override;
    QString name() const override;
    QString description() const override;
    QIcon icon() const override;
    ReferenceList references() const override;
    ContactList authors() const override;
    ContactList maintainers() const override;

    bool initialize() override { return true; }
    void release() override {}
    oxExternalFactory* objectFactory() override { return nullptr; }
    void addCommands(oxCommandLineInterface*) override {}

    void setIdentifier(const QString& identifier) override;
    const QString& identifier() const override;

protected:
    // Contacts ("name", "email") and references ("text", "url") of an array of objects;
    // a non-object element counts as an empty object.
    static ContactList readContacts(const QJsonArray& array);
    static ReferenceList readReferences(const QJsonArray& array);

private:
    // The top-level object of the description (empty for a null document or an array).
    QJsonObject root() const;

    struct Private;
    Private* d;
};
