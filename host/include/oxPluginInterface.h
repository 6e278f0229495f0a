/*
 * Declares the abstract contract between host and plug-in, with the Qt interface id that lets
 * qobject_cast find it on a plug-in object. It covers descriptive data, the initialize and release
 * pair, and addCommands, which receives the command line to register commands on. It stores
 * nothing itself, so implementing classes keep all state.
 */
#pragma once
// The plug-in interface: what every host plug-in answers. The host calls it by slot
// position; oxStdPluginInterface (plug-in base library) appends the standard plug-in slots.

#include <QIcon>
#include <QList>
#include <QString>
#include <QtPlugin>

class oxCommandLineInterface;

// Factory of the plug-in's own entity types (none of our plug-ins has one).
class oxExternalFactory;

// Each value is a separate bit, so an int can combine kinds: 1 | 4 = 5 is standard plus GL filter.
enum oxPluginType {
    OX_STD_PLUGIN = 1,
    OX_IO_FILTER_PLUGIN = 2,
    OX_GL_FILTER_PLUGIN = 4,
};

class oxPluginInterface {
public:
    struct Contact {
        QString name;
        QString email;
        bool operator==(const Contact& o) const { return name == o.name && email == o.email; }
    };
    using ContactList = QList<Contact>;

    struct Reference {
        QString text;
        QString url;
        bool operator==(const Reference& o) const { return text == o.text && url == o.url; }
    };
    using ReferenceList = QList<Reference>;

    // Append only: a virtual inserted before initialize would move it from slot 9 to 10 and break
    // plug-ins already built.
    virtual ~oxPluginInterface() = default;                            // 0
    virtual int pluginKind() const = 0;                                // 1
    virtual bool isCorePlugin() const = 0;                             // 2
    virtual QString name() const = 0;                                  // 3
    virtual QString description() const = 0;                          // 4
    virtual QIcon icon() const = 0;                                    // 5
    virtual ReferenceList references() const = 0;                      // 6
    virtual ContactList authors() const = 0;                           // 7
    virtual ContactList maintainers() const = 0;                       // 8
    virtual bool initialize() = 0;                                     // 9
    virtual void release() = 0;                                        // 10
    virtual oxExternalFactory* objectFactory() = 0;                    // 11
    virtual void addCommands(oxCommandLineInterface* cmd) = 0;         // 12
    virtual void setIdentifier(const QString& identifier) = 0;         // 13
    // Returns a reference, so the string must outlive the call; a local would dangle.
    virtual const QString& identifier() const = 0;                     // 14
};

// qobject_cast matches this text exactly, so host and plug-ins must be built with the same string.
#define OX_PLUGIN_INTERFACE_IID "oxcorp.ordalis.oxPluginInterface/3.2"
Q_DECLARE_INTERFACE(oxPluginInterface, OX_PLUGIN_INTERFACE_IID)
