// The plug-in base's description answers for missing, broken and unusual descriptions.
#include "oxDefaultPluginInterface.h"
#include "oxLog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace {

// Builds plug-ins on the base class from JSON resource paths and checks what the getters answer
// when a description is missing, unparsable, not an object or only partly filled. Loading and its
// logging happen in the constructor, so the tests that check messages create LogCapture before the
// plug-in. When nothing usable was loaded, expectEmpty holds the answers that must come back.
struct BasePlugin : oxDefaultPluginInterface {
    using oxDefaultPluginInterface::oxDefaultPluginInterface;
    int pluginKind() const override { return 1; }
};

// The sink captures this, so the object has to stay where it was built. The destructor installs an
// empty sink; otherwise a later message would be written into a destroyed vector.
struct LogCapture {
    std::vector<std::pair<QString, int>> lines;
    LogCapture() { oxLog::SetSink([this](const QString& t, int l) { lines.emplace_back(t, l); }); }
    ~LogCapture() { oxLog::SetSink({}); }
};

void expectEmpty(const BasePlugin& p)
{
    EXPECT_TRUE(p.name().isEmpty());
    EXPECT_TRUE(p.description().isEmpty());
    EXPECT_TRUE(p.icon().isNull());
    EXPECT_FALSE(p.isCorePlugin());
    EXPECT_TRUE(p.authors().isEmpty());
    EXPECT_TRUE(p.maintainers().isEmpty());
    EXPECT_TRUE(p.references().isEmpty());
}

TEST(PluginBase, MissingResourceIsLoggedAndAnswersEmpty)
{
    LogCapture log;
    BasePlugin p(":/OX/plugin/nothing/info.json");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, "Could not load plugin resources: :/OX/plugin/nothing/info.json");
    EXPECT_EQ(log.lines[0].second, 2);
    expectEmpty(p);
}

TEST(PluginBase, BrokenJsonIsLoggedWithTheParserText)
{
    LogCapture log;
    BasePlugin p(":/OX/plugin/tests/broken.json");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].first.startsWith("Could not parse plugin info: "));
    // Being longer than the prefix proves that the parser's text was appended, without tying the
    // test to its wording.
    EXPECT_GT(log.lines[0].first.size(), QString("Could not parse plugin info: ").size());
    expectEmpty(p);
}

TEST(PluginBase, ArrayAndNullPathAnswerEmptyWithoutMessage)
{
    LogCapture log;
    BasePlugin array(":/OX/plugin/tests/array.json");
    // A null path counts as having no description, so unlike a path that cannot be opened it logs
    // nothing.
    BasePlugin none{QString()};
    EXPECT_TRUE(log.lines.empty());
    expectEmpty(array);
    expectEmpty(none);
}

TEST(PluginBase, PartialEntriesAndWrongTypes)
{
    LogCapture log;
    BasePlugin p(":/OX/plugin/tests/partial.json");
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(p.name().isEmpty()); // a number is not a name
    EXPECT_EQ(p.description(), "Only some keys");
    EXPECT_FALSE(p.isCorePlugin()); // "true" as a string is not a boolean
    EXPECT_TRUE(p.icon().isNull());
    const auto authors = p.authors();
    // Malformed elements keep their place as contacts with empty fields instead of being dropped,
    // so indexes still match the JSON array.
    ASSERT_EQ(authors.size(), 3);
    EXPECT_EQ(authors[0], (oxPluginInterface::Contact{"No Mail", ""}));
    EXPECT_EQ(authors[1], (oxPluginInterface::Contact{"", ""})); // non-object element
    EXPECT_EQ(authors[2], (oxPluginInterface::Contact{"", "only@mail.org"}));
    EXPECT_TRUE(p.maintainers().isEmpty());
    ASSERT_EQ(p.references().size(), 1);
    EXPECT_EQ(p.references()[0], (oxPluginInterface::Reference{"", "https://example.org"}));

    BasePlugin core(":/OX/plugin/tests/core.json");
    EXPECT_TRUE(core.isCorePlugin());
    EXPECT_EQ(core.name(), "Core one");
}

TEST(PluginBase, IdentifierAndDefaults)
{
    BasePlugin p{QString()};
    EXPECT_TRUE(p.identifier().isEmpty());
    p.setIdentifier("oxcorp.ordalis.plugin.x");
    EXPECT_EQ(p.identifier(), "oxcorp.ordalis.plugin.x");
    EXPECT_TRUE(p.initialize());
    p.release();
    EXPECT_EQ(p.objectFactory(), nullptr);
    p.addCommands(nullptr);
}

} // namespace
