// The qVarda plug-in library on its own: parameter files and the distance computation.
#include "qVardaDialog.h"
#include "qVardaProcess.h"

#include "oxPointCloud.h"
#include "oxTestHost.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <memory>
#include <random>

namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with its own empty
// temporary folder, which goes away with the fixture.
class QVardaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { oxTestHost::ensureApplication(); }

    static std::unique_ptr<oxPointCloud> cloud(const QString& name, std::vector<oxVec3f> pts)
    {
        auto c = std::make_unique<oxPointCloud>(name);
        for (const oxVec3f& p : pts) c->addPoint(p);
        return c;
    }

    QString writeFile(const QString& name, const QByteArray& text)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        // WriteOnly truncates an existing file, so a test can reuse one name and each text fully
        // replaces the last. The file is closed when f goes out of scope, so the text is on disk
        // before the caller gets the path.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return path;
    }

    QTemporaryDir dir;
};

TEST_F(QVardaTest, ParameterFileRefusesBadInputWithoutChangingAnything)
{
    // Refused rows expect the state from before the load: PROJECT_ON_CLOUD1, keep true and 7
    // threads. The cloud3 row also carries a valid threads=2 and still expects 7, so one bad value
    // must reject the whole file. A file without the [distance] section is accepted and changes
    // nothing.
    struct Case {
        const char* text;
        bool accepted;
        qVardaDialog::ExportOptions option;
        bool keep;
        int threads;
    } cases[] = {
        {"[distance]\noutput=cloud2\nkeep_original=false\nthreads=3\n", true, qVardaDialog::PROJECT_ON_CLOUD2, false, 3},
        {"[distance]\noutput=core_points\n", true, qVardaDialog::PROJECT_ON_CORE_POINTS, true, 7},
        {"[other]\noutput=cloud2\n", true, qVardaDialog::PROJECT_ON_CLOUD1, true, 7},
        {"[distance]\noutput=cloud3\nthreads=2\n", false, qVardaDialog::PROJECT_ON_CLOUD1, true, 7},
        {"[distance]\nkeep_original=yes\n", false, qVardaDialog::PROJECT_ON_CLOUD1, true, 7},
        {"[distance]\nthreads=0\n", false, qVardaDialog::PROJECT_ON_CLOUD1, true, 7},
        {"[distance]\nthreads=2.5\n", false, qVardaDialog::PROJECT_ON_CLOUD1, true, 7},
        {"[distance]\nthreads=99999999999\n", false, qVardaDialog::PROJECT_ON_CLOUD1, true, 7},
        {"[distance]\noutput=cloud1,cloud2\n", false, qVardaDialog::PROJECT_ON_CLOUD1, true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qVardaDialog d(nullptr, nullptr, nullptr);
        // No row's file sets 7, so a 7 read back means the thread count was left alone.
        d.setMaxThreadCount(7);
        EXPECT_EQ(d.loadParamsFromFile(writeFile("p.ini", c.text)), c.accepted);
        EXPECT_EQ(d.getExportOption(), c.option);
        EXPECT_EQ(d.keepOriginalCloud(), c.keep);
        EXPECT_EQ(d.getMaxThreadCount(), c.threads);
    }

    qVardaDialog d(nullptr, nullptr, nullptr);
    EXPECT_FALSE(d.loadParamsFromFile(dir.filePath("missing.ini")));
    EXPECT_FALSE(d.loadParamsFromFile(QString()));
    EXPECT_FALSE(d.loadParamsFromFile(dir.path())); // a folder is no parameter file
}

TEST_F(QVardaTest, PersistentSettingsRoundTrip)
{
    // Declared before both dialogs, so it is destroyed after them and spans the save as well as
    // the load.
    oxTestHost::TempSettingsStore store;
    {
        qVardaDialog d(nullptr, nullptr, nullptr);
        ASSERT_TRUE(d.loadParamsFromFile(writeFile("p.ini", "[distance]\noutput=cloud2\nkeep_original=false\nthreads=5\n")));
        d.saveParamsToPersistentSettings();
    }
    qVardaDialog d(nullptr, nullptr, nullptr);
    // The new dialog must not start with the saved option, or the checks after the load would pass
    // even if nothing had been read.
    EXPECT_EQ(d.getExportOption(), qVardaDialog::PROJECT_ON_CLOUD1);
    d.loadParamsFromPersistentSettings();
    EXPECT_EQ(d.getExportOption(), qVardaDialog::PROJECT_ON_CLOUD2);
    EXPECT_FALSE(d.keepOriginalCloud());
    EXPECT_EQ(d.getMaxThreadCount(), 5);
}

TEST_F(QVardaTest, ComputeKeepsTheBaseGeometryAndMatchesBruteForce)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-5.f, 5.f);
    // The sizes differ so that the size check below can tell which input the result was built
    // from.
    std::vector<oxVec3f> a(301), b(157);
    for (auto& p : a) p = {u(rng), u(rng), u(rng)};
    for (auto& p : b) p = {u(rng), u(rng), u(rng)};
    auto c1 = cloud("a", a), c2 = cloud("b", b);
    // Only the second cloud gets a shift and scale, so finding them on the result shows they came
    // from the cloud it was projected on.
    c2->setGlobalShift(100.0, -20.0, 3.5);
    c2->setGlobalScale(2.0);

    // One thread, several, and more threads than either cloud has points; the results must agree
    // with the same brute-force reference.
    for (int threads : {1, 4, 1000}) {
        SCOPED_TRACE(threads);
        qVardaDialog d(c1.get(), c2.get(), nullptr);
        d.setExportOption(qVardaDialog::PROJECT_ON_CLOUD2);
        d.setMaxThreadCount(threads);
        QString error;
        oxPointCloud* raw = nullptr;
        ASSERT_TRUE(qVardaProcess::Compute(d, error, raw, false)) << error.toStdString();
        // The test owns the returned cloud, and taking it over here frees it at the end of each
        // round, also when a later assertion leaves the test.
        std::unique_ptr<oxPointCloud> out(raw);
        ASSERT_EQ(out->size(), b.size());
        EXPECT_EQ(out->getGlobalShift(), c2->getGlobalShift());
        EXPECT_EQ(out->getGlobalScale(), 2.0);
        const auto field = out->getScalarField(out->getScalarFieldIndexByName("distance"));
        ASSERT_TRUE(field);
        for (unsigned i = 0; i < out->size(); ++i) {
            EXPECT_EQ(*out->getPoint(i), b[i]);
            // Reference value: the distance from this point of b to its nearest neighbour in a,
            // found by trying every point, with the coordinates widened to double before
            // subtracting.
            double best = INFINITY;
            for (const oxVec3f& q : a)
                best = std::min(best, std::hypot(double(b[i].x) - q.x, double(b[i].y) - q.y, double(b[i].z) - q.z));
            // The tolerance is absolute near zero and grows with the distance: 1e-6 for a distance
            // of 0, 4e-6 for a distance of 3.
            EXPECT_NEAR(field->getValue(i), best, 1e-6 * (1 + best));
        }
    }
}

TEST_F(QVardaTest, ComputeRefusesMissingInputs)
{
    auto full = cloud("full", {{0, 0, 0}, {1, 0, 0}});
    auto empty = cloud("empty", {});
    // The rows borrow the clouds owned above. In the last one both clouds are filled, so the
    // absent core points, passed as null to the dialog, are the only reason left to refuse.
    struct Case {
        oxPointCloud* c1;
        oxPointCloud* c2;
        qVardaDialog::ExportOptions option;
        const char* message;
    } cases[] = {
        {nullptr, full.get(), qVardaDialog::PROJECT_ON_CLOUD1, "Compute needs two non-empty clouds"},
        {full.get(), empty.get(), qVardaDialog::PROJECT_ON_CLOUD1, "Compute needs two non-empty clouds"},
        {full.get(), full.get(), qVardaDialog::PROJECT_ON_CORE_POINTS, "No core points cloud"},
    };
    for (const Case& c : cases) {
        qVardaDialog d(c.c1, c.c2, nullptr);
        d.setExportOption(c.option);
        QString error;
        oxPointCloud* out = nullptr;
        EXPECT_FALSE(qVardaProcess::Compute(d, error, out, false));
        EXPECT_EQ(error, QString::fromLatin1(c.message));
        // A refused run must leave the output pointer null, so the caller has nothing to free.
        EXPECT_EQ(out, nullptr);
    }
}

} // namespace
