/*
 * Checks inference sessions against a loaded ONNX Runtime: graph metadata, tensor creation, runs,
 * provider fallback, and models whose weights lie in external files. Most tests create a session
 * from a model file, build tensors over local vectors, run, and compare the outputs or the error
 * text. The external data tests go through createWithChangeAfterCheck, which lets a test alter the
 * folder between the check of a file and its reading, and then tell by the logits whose bytes
 * became the weights. That hook and the testing memory limit are process-wide, so both are reset
 * right after the create they serve. Two plain suites cover the dimension product and the file
 * opener without a session.
 */
#include "engine/inference_session.h"
#include "engine/regular_file.h"
#include "inode_reuse.h"
#include "model/model_info.h"
#include "test_support.h"

#include <oxMemory.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <utility>

using namespace ravel;
using ravel::test::modelPath;

// Tests that need the runtime use this fixture. DimProduct and RegularFileBeneath are plain TESTs
// because they call helpers that take shapes or folder descriptors and no session.
class Session : public ::testing::Test {
protected:
    // googletest runs this once before the first test of the suite, so the tests share one loaded
    // runtime instead of loading it each time.
    static void SetUpTestSuite() { ravel::test::loadRuntime(); }
};

TEST_F(Session, RuntimeReportsItsVersionAndProviders) {
    // The version is pinned exactly. Raising it also means looking at the expected texts quoted
    // from the runtime, such as the graph.cc message in the cut-short test.
    EXPECT_EQ(OnnxRuntime::instance().versionString(), "1.23.2");
    const auto providers = availableProviders();
    EXPECT_NE(std::find(providers.begin(), providers.end(), "CPUExecutionProvider"), providers.end());
}

TEST_F(Session, ReadsNamesTypesAndMarkerShapes) {
    InferenceSession s;
    std::string error;
    ASSERT_TRUE(s.create(modelPath("io_shapes.onnx"), {}, &error)) << error;
    EXPECT_EQ(s.provider, "CPUExecutionProvider");
    EXPECT_EQ(s.notes, "");
    EXPECT_EQ(s.inputNames, (std::vector<std::string>{"points", "zero", "i32", "i64", "dbl"}));
    // Read together with the names given by describeSessionIO below: code 1 becomes float32, 6
    // int32 and 7 int64, while the 11 of "dbl" is described as float32 too.
    EXPECT_EQ(s.inputElementTypes, (std::vector<int32_t>{1, 1, 6, 7, 11}));
    // The two markers differ so that each axis can be filled with its own number:
    // resolveDynamicDims(…, 8, 4096) below puts 8 for -1 and 4096 for -2, turning {-1, 3, -2} into
    // {8, 3, 4096}.
    EXPECT_EQ(s.inputShapes[0], (std::vector<int64_t>{-1, 3, -2}));
    EXPECT_EQ(s.inputShapes[1], (std::vector<int64_t>{-1, -2, 2}));  // declared zeros become markers
    EXPECT_EQ(s.outputNames, (std::vector<std::string>{"mean", "twice", "mixed", "zero_out"}));
    EXPECT_EQ(s.outputElementTypes, (std::vector<int32_t>{1, 7, 1, 1}));
    EXPECT_EQ(s.outputShapes[0], (std::vector<int64_t>{-1, -2}));
    const SessionIO io = describeSessionIO(s);
    EXPECT_EQ(io.inputTypes, (std::vector<std::string>{"float32", "float32", "int32", "int64", "float32"}));
    EXPECT_EQ(resolveDynamicDims(io.inputShapes[0], 8, 4096), (std::vector<int64_t>{8, 3, 4096}));

    // The preset text shows whether the error was written. A key that is absent returns false and
    // leaves it alone, so a caller can tell "no such key" from a failed lookup by the error
    // staying as it was.
    std::string value, metaError = "untouched";
    EXPECT_TRUE(s.customMetadata("ravel.manifest", &value, &metaError));
    EXPECT_EQ(value, "{\"model_name\": \"PointNet\"}");
    EXPECT_FALSE(s.customMetadata("no.such.key", &value, &metaError));
    EXPECT_EQ(metaError, "untouched");

    ModelInfo info;
    // A name left from an earlier graph must be gone afterwards: setGraphIO replaces the lists and
    // does not append to them.
    info.input_names = {"stale"};
    info.setGraphIO(s);
    EXPECT_EQ(info.input_names, s.inputNames);
    EXPECT_EQ(info.output_shapes, s.outputShapes);
}

TEST_F(Session, TensorsOverCallerBuffersRunAndGiveTheGraphsValues) {
    InferenceSession s;
    std::string error;
    ASSERT_TRUE(s.create(modelPath("typed.onnx"), {"CPUExecutionProvider"}, &error)) << error;
    // The vectors are declared before the tensors made over them, so they outlive both the tensors
    // and the run. Keep that order when adding inputs.
    std::vector<float> a = {0.5f, 1.5f, 2.5f, -1, -2, -3};
    std::vector<int32_t> b = {1, 2, 3, 4, 5, 6};
    std::vector<int64_t> c = {10, 20, 30, 40, 50, 60};
    std::vector<Tensor> inputs;
    inputs.push_back(s.makeTensorF32({2, 3}, a, &error));
    inputs.push_back(s.makeTensorI32({2, 3}, b, &error));
    inputs.push_back(s.makeTensorI64({2, 3}, c, &error));
    for (const auto& t : inputs) ASSERT_TRUE(t) << error;
    const auto outputs = s.run(inputs, &error);
    ASSERT_EQ(outputs.size(), 2u) << error;
    size_t count = 0;
    const float* y = floatOutputData(outputs[0], &count);
    ASSERT_NE(y, nullptr);
    ASSERT_EQ(count, 6u);
    // The graph adds the three inputs element by element: 0.5 + 1 + 10 = 11.5 for the first and -3
    // + 6 + 60 = 63 for the last. Each type thus contributes to each value, and a misread buffer
    // would show.
    const float expected[] = {11.5f, 23.5f, 35.5f, 43, 53, 63};
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(y[i], expected[i]);
    EXPECT_EQ(floatOutputData(outputs[1], &count), nullptr);  // int64 output

    // The shape {2, 3} asks for 6 elements and the vector has 5.
    std::vector<float> five(5);
    EXPECT_FALSE(s.makeTensorF32({2, 3}, five, &error));
    EXPECT_EQ(error, "makeTensorF32: data size does not match the shape");
    // An empty shape is a scalar, whose dimension product is 1, not 0. No elements are therefore a
    // mismatch, while the single int32 below is accepted.
    std::vector<int64_t> none;
    EXPECT_FALSE(s.makeTensorI64({}, none, &error));
    EXPECT_EQ(error, "makeTensorI64: data size does not match the shape");
    std::vector<int32_t> one = {1};
    EXPECT_TRUE(s.makeTensorI32({}, one, &error));
    std::vector<float> huge(1);
    EXPECT_FALSE(s.makeTensorF32({int64_t{1} << 62, 4, 4}, huge, &error));  // no wrap-around
}

TEST_F(Session, ProviderRequestsFallBackToTheCpu) {
    InferenceSession s;
    std::string error;
    ASSERT_TRUE(s.create(modelPath("typed.onnx"), {"CUDAExecutionProvider"}, &error)) << error;
    EXPECT_EQ(s.provider, "CPUExecutionProvider");
    // Here the runtime offers the provider but cannot start it. The rest of the note is detail
    // that depends on the machine, so the start is compared, and the two checks below establish
    // that the note is a single line closed by a newline.
    EXPECT_EQ(s.notes.rfind("CUDAExecutionProvider: CUDAExecutionProvider cannot be initialized: ", 0), 0u) << s.notes;
    EXPECT_EQ(s.notes.back(), '\n');
    EXPECT_EQ(std::count(s.notes.begin(), s.notes.end(), '\n'), 1);

    // The same session object is created again. Since the notes are compared whole, this also
    // shows that the CUDA note of the first create is gone. Names the build does not offer get one
    // line each, in the order requested, and the CPU is used although nobody asked for it.
    ASSERT_TRUE(s.create(modelPath("typed.onnx"), {"CUDAExecutionProviderX", "DmlExecutionProvider"}, &error));
    EXPECT_EQ(s.provider, "CPUExecutionProvider");
    const std::string lib = OnnxRuntime::instance().libraryPath;
    EXPECT_EQ(s.notes, "CUDAExecutionProviderX: not provided by this ONNX Runtime build (" + lib +
                           ")\nDmlExecutionProvider: not provided by this ONNX Runtime build (" + lib + ")\n");
}

TEST_F(Session, CreationAndRunFailuresAreReported) {
    InferenceSession s;
    std::string error;
    EXPECT_FALSE(s.create("/nonexistent/model.onnx", {}, &error));
    EXPECT_EQ(error, "cannot open model file: /nonexistent/model.onnx");
    QTemporaryDir dir;
    const std::string d = dir.path().toStdString();
    // On Linux a directory can be opened for reading but not read, so this reaches the step after
    // the open and gets the other message.
    EXPECT_FALSE(s.create(d, {}, &error));
    EXPECT_EQ(error, "cannot read model file: " + d);
    // This file can be opened and read, and it is the runtime that refuses it. Its own wording
    // follows the prefix and is left uncompared.
    EXPECT_FALSE(s.create(modelPath("not_a_model.onnx"), {}, &error));
    EXPECT_EQ(error.rfind("could not create an ONNX session for " + modelPath("not_a_model.onnx") +
                              " (session creation with CPUExecutionProvider failed: ",
                          0),
              0u)
        << error;

    // Creation succeeds on the object that three creates have just failed on, so a failed create
    // leaves it usable. The model then fails in the run, which is reported as an empty output list
    // plus the error text.
    ASSERT_TRUE(s.create(modelPath("runfail.onnx"), {}, &error)) << error;
    std::vector<float> data(12, 1.0f);
    std::vector<Tensor> inputs;
    inputs.push_back(s.makeTensorF32({1, 3, 4}, data, &error));
    const auto outputs = s.run(inputs, &error);
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(error.rfind("Run failed: ", 0), 0u) << error;
}

TEST(DimProduct, RefusesNegativeAndOverflowingShapes) {
    struct Case {
        std::vector<int64_t> shape;
        // `from` is the index of the first dimension multiplied, so {-1, 3, 4} from 1 gives 12 and
        // the -1 is not looked at. `limit` is the largest product still accepted.
        size_t from, limit;
        bool ok;
        size_t product;
    };
    // A zero dimension gives 0 even where the others alone would overflow: 2^62 * 8 is 2^65. The
    // last two rows sit on either side of the limit: 2^20 * 2^20 equals 2^40 and passes, 2^20 *
    // (2^20 + 1) is 2^20 more and is refused.
    const Case cases[] = {
        {{}, 0, SIZE_MAX, true, 1},
        {{2, 3, 4}, 0, SIZE_MAX, true, 24},
        {{-1, 3, 4}, 1, SIZE_MAX, true, 12},  // the batch axis is left out
        {{2, 0, int64_t{1} << 62, 8}, 0, SIZE_MAX, true, 0},
        {{2, -2, 4}, 0, SIZE_MAX, false, 0},
        {{int64_t{1} << 62, 4, 4}, 0, SIZE_MAX, false, 0},  // would wrap around to 0
        {{1 << 20, 1 << 20}, 0, size_t{1} << 40, true, size_t{1} << 40},
        {{1 << 20, (1 << 20) + 1}, 0, size_t{1} << 40, false, 0},
    };
    for (const Case& c : cases) {
        // The starting value 777 must survive a refusal: the product is written on success alone,
        // and a caller's variable keeps its old value otherwise.
        size_t product = 777;
        EXPECT_EQ(checkedDimProduct(c.shape, c.from, c.limit, product), c.ok) << ::testing::PrintToString(c.shape);
        EXPECT_EQ(product, c.ok ? c.product : 777u) << ::testing::PrintToString(c.shape);
    }
}

namespace {
// What the seam between the external data check and the session does to the model's folder.
std::function<void()> g_afterCheck;
// The hook is given this plain function, and a test's lambda with its captures travels through
// g_afterCheck. The string passed in is ignored, so a test that wants to act at one particular
// file counts the calls itself.
void runAfterCheck(const std::string&) {
    if (g_afterCheck) g_afterCheck();
}

// Creates the session of `model` with `between` run after its external data was checked and
// before it is read; the seam is cleared again whatever the outcome.
bool createWithChangeAfterCheck(InferenceSession& s, const QString& model, std::function<void()> between,
                                std::string* error) {
    // The callback is stored before the hook is set, and both are cleared once create returns,
    // because a hook left behind would run in later sessions with references to locals that no
    // longer exist.
    g_afterCheck = std::move(between);
    afterExternalDataChecked = runAfterCheck;
    const bool created = s.create(model.toStdString(), {}, error);
    afterExternalDataChecked = nullptr;
    g_afterCheck = nullptr;
    return created;
}

// Whether this process holds a descriptor or a mapping of the file at `path`.
bool holdsFile(const QString& path) {
    // The entries under /proc show resolved paths, so the path is made canonical before comparing.
    // The file must still exist when this is called, since canonicalFilePath gives an empty string
    // for a missing one.
    const QString target = QFileInfo(path).canonicalFilePath();
    for (const QString& fd : QDir("/proc/self/fd").entryList(QDir::System | QDir::NoDotAndDotDot))
        if (QFileInfo("/proc/self/fd/" + fd).symLinkTarget() == target) return true;
    // A mapping stays valid after its descriptor is closed, so the descriptor list alone would
    // miss a file that was mapped and then closed. The name is encoded to the bytes the file
    // system uses, as the maps are compared raw.
    QFile maps("/proc/self/maps");
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(QFile::encodeName(target));
}
}  // namespace

TEST_F(Session, HoldsTheCheckedExternalDataWhateverReplacesItBeforeTheSessionIsMade) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath("model");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString weights = folder + "/weights.bin";
    const QString outside = root.filePath("outside.bin");
    // These values differ from the checked weights 0 and 1000 so that a mix-up is visible: read
    // from here, the logits would be -7, 7, -14, 14.
    ASSERT_TRUE(test::writeFloats(outside, {-7.0f, 7.0f}));
    const QString model = folder + "/m.onnx";
    ASSERT_TRUE(test::makeExternalDataModel(model, "weights.bin"));

    struct Case {
        const char* name;
        std::function<void()> swap;
    };
    // Each swap happens after weights.bin has passed the check. The first leaves a name that leads
    // elsewhere, the second leaves no name at all, and neither may affect a session that already
    // holds the checked file.
    const Case cases[] = {
        {"replaced by a link to other bytes outside",
         [&] { ASSERT_TRUE(QFile::remove(weights) && QFile::link(outside, weights)); }},
        {"removed", [&] { ASSERT_TRUE(QFile::remove(weights)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The link left by the first case has to go before the weights are written again, or the
        // write would follow it into outside.bin. The result is not asserted because the file does
        // not exist in the first round or after "removed".
        QFile::remove(weights);
        ASSERT_TRUE(test::writeFloats(weights, {0.0f, 1000.0f}));
        InferenceSession s;
        std::string error;
        const bool created = createWithChangeAfterCheck(s, model, c.swap, &error);
        ASSERT_TRUE(created) << error;
        EXPECT_FALSE(holdsFile(outside));

        // points [1, 4, 2]: the fourth channel is 1 and 2, the logits are that times each weight.
        std::vector<float> points = {0, 0, 0, 0, 0, 0, 1, 2};
        std::vector<Tensor> inputs;
        inputs.push_back(s.makeTensorF32({1, 4, 2}, points, &error));
        const auto outputs = s.run(inputs, &error);
        ASSERT_EQ(outputs.size(), 1u) << error;
        size_t count = 0;
        const float* logits = floatOutputData(outputs[0], &count);
        ASSERT_NE(logits, nullptr);
        // Point one has 1 in its fourth channel and gives 1 * 0 and 1 * 1000; point two has 2 and
        // gives 0 and 2000.
        EXPECT_EQ(std::vector<float>(logits, logits + count), (std::vector<float>{0, 1000, 0, 2000}));
    }
    // The same folder, checked now, is refused.
    QFile::remove(weights);
    // Now the link is in place before create begins, so the check itself meets it. No hook is set
    // here.
    ASSERT_TRUE(QFile::link(outside, weights));
    InferenceSession s;
    std::string error;
    EXPECT_FALSE(s.create(model.toStdString(), {}, &error));
    EXPECT_NE(error.find("(external data location 'weights.bin' is not a regular file in the model's folder "),
              std::string::npos)
        << error;
}

TEST_F(Session, ExternalDataCutShortIsAnErrorAndNothingOfItIsKept) {
    // The file is checked whole and then cut short in place, before its bytes are read: read
    // through a mapping, the runtime would meet the missing pages with a bus error.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString weights = dir.filePath("weights.bin");
    const QString model = dir.filePath("m.onnx");
    ASSERT_TRUE(test::makeExternalDataModel(model, "weights.bin"));
    const std::string failed = "could not create an ONNX session for " + model.toStdString() + " (";
    struct Case {
        const char* name;
        // The list's values live as long as `cases` because they are initialised in place there. A
        // Case copied out of the array would not keep them alive.
        std::initializer_list<float> written;
        qint64 cutTo;  // -1: left as written
        std::string error;
    };
    // The first two rows shrink an 8-byte file after its check, and the reader reports how far it
    // got. In the third the file is read in full, but weight1 wants bytes 4 to 8 of a 4-byte file,
    // so the refusal comes from the runtime. That text is compared whole, including its source
    // position, and belongs to the runtime version loaded here.
    const Case cases[] = {
        {"cut to one weight", {0.0f, 1000.0f}, 4,
         failed + "external data location 'weights.bin' was cut short while it was read: it ended after 4 of its 8 "
                  "bytes)"},
        {"emptied", {0.0f, 1000.0f}, 0,
         failed + "external data location 'weights.bin' was cut short while it was read: it ended after 0 of its 8 "
                  "bytes)"},
        // Shorter than the model declares from the start: the runtime tells which tensor is missing.
        {"one weight only", {0.0f}, -1,
         failed + "session creation with CPUExecutionProvider failed: graph.cc:3783 "
                  "InjectExternalInitializersFromFilesInMemory External initializer: weight1 offset: 4 size to read: 4 "
                  "given file_length: 4 are out of bounds or can not be read in full.)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(weights);
        ASSERT_TRUE(test::writeFloats(weights, c.written));
        const auto cut = [&] {
            if (c.cutTo >= 0) {
                // Resizing changes the very file that was checked. Removing and rewriting it would
                // make a new file and leave the checked one intact, which is the situation of the
                // previous test.
                ASSERT_TRUE(QFile::resize(weights, c.cutTo));
            }
        };
        InferenceSession s;
        std::string error;
        const bool created = createWithChangeAfterCheck(s, model, cut, &error);
        EXPECT_FALSE(created);
        EXPECT_EQ(error, c.error);
        // The session object is still alive at this point, so a descriptor or mapping it kept from
        // the failed create would be found.
        EXPECT_FALSE(holdsFile(weights));
    }
}

namespace {
// The logits of a PointNet external data test graph for one patch of two points whose fourth
// channels are 1 and 2: each times the two class weights. Empty when the run fails.
std::vector<float> twoPointLogits(InferenceSession& s) {
    std::string error;
    std::vector<float> points = {0, 0, 0, 0, 0, 0, 1, 2};
    std::vector<Tensor> inputs;
    inputs.push_back(s.makeTensorF32({1, 4, 2}, points, &error));
    const auto outputs = s.run(inputs, &error);
    size_t count = 0;
    // A failed run returns an empty list, so the size is tested before the first output is
    // touched.
    const float* logits = outputs.size() == 1 ? floatOutputData(outputs[0], &count) : nullptr;
    return logits ? std::vector<float>(logits, logits + count) : std::vector<float>{};
}
}  // namespace

TEST_F(Session, EachExternalDataFileIsReadOnceWhateverItsNames) {
    // However a model names a file (spellings of one location, a hard link), the file is read
    // once and its bytes serve every name; distinct files are each read. The seam runs once per
    // file read.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(test::writeFloats(dir.filePath("w.bin"), {0.0f, 1000.0f, 0.0f, 0.0f}));
    // A hard link is a second name for the same inode with no link to resolve, so comparing paths,
    // even canonical ones, would not reveal that both names are one file.
    ASSERT_EQ(::link(QFile::encodeName(dir.filePath("w.bin")).constData(),
                     QFile::encodeName(dir.filePath("hard.bin")).constData()),
              0);
    ASSERT_TRUE(test::writeFloats(dir.filePath("zero.bin"), {0.0f}));
    ASSERT_TRUE(test::writeFloats(dir.filePath("thousand.bin"), {1000.0f}));
    struct Case {
        const char* name;
        QStringList locations;
        bool filePerTensor;
        // The expected number of hook calls, which counts distinct files and not names: four names
        // over two files give 2.
        int reads;
    };
    const Case cases[] = {
        {"one name", {"w.bin"}, false, 1},
        {"four spellings", {"w.bin", "./w.bin", ".//w.bin", "././w.bin"}, false, 1},
        {"a hard link and the name it links", {"hard.bin", "w.bin"}, false, 1},
        {"two files", {"zero.bin", "thousand.bin"}, true, 2},
        {"two files, each named twice", {"zero.bin", "thousand.bin", "./zero.bin", "./thousand.bin"}, true, 2},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const QString model = dir.filePath(QString("m%1.onnx").arg(i));
        ASSERT_TRUE(test::makeExternalDataModelPerTensor(model, c.locations, c.filePerTensor));
        int reads = 0;
        InferenceSession s;
        std::string error;
        // The callback changes nothing in the folder and just counts, starting from 0 for each
        // case.
        ASSERT_TRUE(createWithChangeAfterCheck(s, model, [&] { ++reads; }, &error)) << error;
        EXPECT_EQ(reads, c.reads);
        // All cases expect the same logits, so sharing one read among several names must not
        // change which bytes a tensor gets.
        EXPECT_EQ(twoPointLogits(s), (std::vector<float>{0, 1000, 0, 2000}));
    }
}

TEST_F(Session, ExternalDataIsJudgedAsAWholeAgainstTheMemoryAvailable) {
    // What is held at once is judged: each file read, and the runtime's copy of each tensor's range
    // of it, as often as a tensor takes that range. Two 4-byte files with a 4-byte tensor each need
    // 16 bytes; one 8-byte file named twice, a tensor under each name, 16 as well; one 4-byte file
    // whose 4 bytes forty tensors take needs 164.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(test::writeFloats(dir.filePath("zero.bin"), {0.0f}));
    ASSERT_TRUE(test::writeFloats(dir.filePath("thousand.bin"), {1000.0f}));
    ASSERT_TRUE(test::writeFloats(dir.filePath("w.bin"), {0.0f, 1000.0f}));
    ASSERT_TRUE(test::writeFloats(dir.filePath("one.bin"), {1000.0f}));
    const QString twoFiles = dir.filePath("two.onnx");
    ASSERT_TRUE(test::makeExternalDataModelPerTensor(twoFiles, {"zero.bin", "thousand.bin"}, true));
    const QString twoNames = dir.filePath("names.onnx");
    ASSERT_TRUE(test::makeExternalDataModelPerTensor(twoNames, {"w.bin", "./w.bin"}, false));
    const QString forty = dir.filePath("forty.onnx");
    // All forty tensors take the same 4 bytes, so the file counts once and the copies forty times:
    // 4 + 40 * 4 = 164. Both class weights are then 1000, hence the logits 1000, 1000, 2000, 2000.
    ASSERT_TRUE(test::makeExternalDataModelPerTensor(forty, QStringList(40, "one.bin"), true));
    const auto refused = [](const QString& model, const std::string& reason) {
        return "could not create an ONNX session for " + model.toStdString() + " (" + reason + ")";
    };
    struct Case {
        const char* name;
        QString model;
        uint64_t available;
        std::string error;  // empty: the session is made
        std::vector<float> logits;
    };
    // Each model is tried with exactly the bytes it needs, which is enough, and with one byte
    // less, which is not. The need is summed location by location: w.bin takes 8 + 4 = 12, and its
    // second name adds 4 for a copy but nothing for the file. The message mentions earlier data
    // when there is some, so the row with 7 bytes, where the first file alone needs 8, lacks that
    // part.
    const Case cases[] = {
        {"two files within", twoFiles, 16, {}, {0, 1000, 0, 2000}},
        {"two files beyond together", twoFiles, 15,
         refused(twoFiles, "external data location 'thousand.bin' needs 8 bytes (4 for its file and 4 for the runtime's "
                           "copies of its tensors), which with the 8 bytes needed by the external data before it is "
                           "more than the memory available"), {}},
        {"the first file beyond", twoFiles, 7,
         refused(twoFiles, "external data location 'zero.bin' needs 8 bytes (4 for its file and 4 for the runtime's "
                           "copies of its tensors), more than the memory available"), {}},
        {"one file named twice", twoNames, 16, {}, {0, 1000, 0, 2000}},
        {"one file named twice, beyond at its second name", twoNames, 15,
         refused(twoNames, "external data location './w.bin' needs 4 bytes (its file, read before under another name, "
                           "and 4 for the runtime's copies of its tensors), which with the 12 bytes needed by the "
                           "external data before it is more than the memory available"), {}},
        {"forty tensors over one range", forty, 164, {}, {1000, 1000, 2000, 2000}},
        {"forty tensors over one range, beyond", forty, 163,
         refused(forty, "external data location 'one.bin' needs 164 bytes (4 for its file and 160 for the runtime's "
                        "copies of its tensors), more than the memory available"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit spans the create alone. It is set back to 0 before the outcome is examined, so
        // the run inside twoPointLogits and later tests do not work under a budget of a few bytes.
        oxMemory::setLimitForTesting(c.available);
        InferenceSession s;
        std::string error;
        const bool created = s.create(c.model.toStdString(), {}, &error);
        oxMemory::setLimitForTesting(0);
        EXPECT_EQ(created, c.error.empty()) << error;
        if (created)
            EXPECT_EQ(twoPointLogits(s), c.logits);
        else
            EXPECT_EQ(error, c.error);
    }
}

TEST_F(Session, AFileThatTookTheNumberOfAFileReadBeforeIsReadItself) {
    // a.bin is read, then removed while c.bin is read, and b.bin, of the same size, takes its inode
    // number: b.bin's own bytes are the weights, not a.bin's. The class weights are c.bin's and
    // b.bin's (the last two of three tensors, a file each).
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // If these bytes were served for b.bin, the second class weight would be 7 and the logits 0,
    // 7, 0, 14.
    ASSERT_TRUE(test::writeFloats(dir.filePath("a.bin"), {7.0f}));
    ASSERT_TRUE(test::writeFloats(dir.filePath("c.bin"), {0.0f}));
    const QString model = dir.filePath("m.onnx");
    // b.bin does not exist yet when the model is written or when create starts; the callback
    // brings it into being.
    ASSERT_TRUE(test::makeExternalDataModelPerTensor(model, {"a.bin", "c.bin", "b.bin"}, true, true));
    const float thousand = 1000.0f;
    // The raw bytes of one float, 4 like a.bin, so that inode number and size both match and the
    // content alone tells the files apart.
    const std::string b(reinterpret_cast<const char*>(&thousand), sizeof thousand);
    int reads = 0;
    bool reused = false;
    InferenceSession s;
    std::string error;
    ASSERT_TRUE(createWithChangeAfterCheck(
        s, model,
        [&] {
            // The second call comes when c.bin has been checked: a.bin has been read by then and
            // b.bin has not been looked for. The count goes up on each call, so it ends at 3 when
            // all three files are read.
            if (++reads == 2)
                reused = test::replaceReusingInode(QFile::encodeName(dir.filePath("a.bin")).toStdString(),
                                                   QFile::encodeName(dir.filePath("b.bin")).toStdString(), b);
        },
        &error))
        << error;
    // The file system chooses the number of a new file. Without the reuse the situation under test
    // did not arise, and passing would prove nothing.
    if (!reused) GTEST_SKIP() << "the file system gave b.bin another inode number than a.bin's";
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(twoPointLogits(s), (std::vector<float>{0, 1000, 0, 2000}));
}

TEST(RegularFileBeneath, OpensOnlyRegularFilesInsideTheFolder) {
    // Both the kernel's resolution and the walk by components, which serves where the kernel
    // has none: they differ only on links that stay inside, which the walk never follows. The
    // opener beneath a folder is the kernel's where this kernel offers it, else the walk.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath("model");
    ASSERT_TRUE(QDir().mkpath(folder + "/sub"));
    ASSERT_TRUE(test::writeFloats(folder + "/w.bin", {1}));
    ASSERT_TRUE(test::writeFloats(folder + "/sub/w.bin", {2}));
    ASSERT_TRUE(test::writeFloats(root.filePath("outside.bin"), {3}));
    // Opening a FIFO for reading normally waits for a writer. None exists here, so an opener that
    // did so would hang instead of failing.
    ASSERT_EQ(::mkfifo(QFile::encodeName(root.filePath("outside.fifo")).constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder + "/inner.fifo").constData(), 0600), 0);
    ASSERT_TRUE(QFile::link("sub/w.bin", folder + "/inner-link.bin"));
    ASSERT_TRUE(QFile::link("sub", folder + "/inner-folder-link"));
    // The target lies inside the folder, yet both openers are expected to refuse it: an absolute
    // target starts again from the root, even if it leads back.
    ASSERT_TRUE(QFile::link(folder + "/w.bin", folder + "/absolute-link.bin"));
    ASSERT_TRUE(QFile::link("../outside.bin", folder + "/out-link.bin"));
    ASSERT_TRUE(QFile::link("../outside.fifo", folder + "/fifo-link.bin"));
    ASSERT_TRUE(QFile::link(root.path(), folder + "/root-link"));

    struct Case {
        const char* path;
        // Whether the path opens under kernel resolution and under the walk. The columns differ in
        // two rows, the relative links that stay inside.
        bool beneath, byComponents;
    };
    const Case cases[] = {
        {"w.bin", true, true},
        {"./w.bin", true, true},
        {"sub//w.bin", true, true},
        {"./sub/./w.bin", true, true},
        {"inner-link.bin", true, false},
        {"inner-folder-link/w.bin", true, false},
        {"absolute-link.bin", false, false},
        {"out-link.bin", false, false},
        {"fifo-link.bin", false, false},
        {"root-link/outside.bin", false, false},
        {"../outside.bin", false, false},
        {"sub/../../outside.bin", false, false},
        {"inner.fifo", false, false},
        {"sub", false, false},
        {"w.bin/", false, false},
        {".", false, false},
        {"", false, false},
        {"missing.bin", false, false},
    };
    const bool kernel = kernelResolvesBeneath();
    // O_PATH gives a handle that serves as the starting point for resolving names and cannot
    // itself be read. Both openers get this same descriptor and the relative path.
    const int dir = ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (const Case& c : cases) {
        for (const bool byComponents : {false, true}) {
            const int fd = byComponents ? openRegularFileBeneathByComponents(dir, c.path)
                                        : openRegularFileBeneath(dir, c.path);
            // The walk's column applies when the walk is called directly and also when the kernel
            // has no such resolution, since the general opener then uses it. For inner-link.bin
            // that means success for the general opener on a kernel that offers it and refusal
            // otherwise.
            EXPECT_EQ(fd >= 0, byComponents || !kernel ? c.byComponents : c.beneath)
                << "'" << c.path << "'" << (byComponents ? " by components" : " beneath");
            // An opened descriptor belongs to the caller; a refusal is negative and leaves nothing
            // to close.
            if (fd >= 0) ::close(fd);
        }
    }
    ::close(dir);
}
