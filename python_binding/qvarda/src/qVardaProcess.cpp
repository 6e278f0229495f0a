/*
 * Computes nearest-neighbour distances between two clouds by comparing all pairs of points, spread
 * over several threads. Compute picks the base and reference clouds from the dialog, copies the
 * base points into a new cloud, has nearestDistances fill one slot per base point, and stores the
 * slots as a scalar field in the same order. The running time grows with the product of the two
 * cloud sizes. A unique_ptr holds the result until the last step, so a failure on the way frees
 * it.
 */
#include "qVardaProcess.h"

#include "qVardaDialog.h"

#include "oxMemory.h"
#include "oxPointCloud.h"

#include <QThread>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Distance from each base point to its nearest reference point, by exhaustive search, in
// double precision from the float coordinates. The base points are split into contiguous
// blocks, one per thread.
void nearestDistances(const std::vector<oxVec3f>& base, const std::vector<oxVec3f>& reference,
                      std::vector<double>& distances, int threadCount)
{
    // Threads share the inputs read-only and write disjoint ranges of distances, so no lock is
    // needed; distances must already have the size of base.
    auto block = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double px = base[i].x, py = base[i].y, pz = base[i].z;
            double best = std::numeric_limits<double>::infinity();
            for (const oxVec3f& q : reference) {
                const double dx = px - q.x, dy = py - q.y, dz = pz - q.z;
                // Squared distances are compared and one root is taken at the end: offsets 3, 4, 0
                // give 25 and then 5. With best as the first argument, a NaN distance is passed
                // over instead of replacing it.
                best = std::min(best, dx * dx + dy * dy + dz * dz);
            }
            distances[i] = std::sqrt(best);
        }
    };

    const std::size_t n = base.size();
    // At most one thread per point; the inner max keeps the upper bound from dropping below 1,
    // which clamp does not allow.
    const std::size_t threads = std::clamp<std::size_t>(std::size_t(threadCount), 1, std::max<std::size_t>(n, 1));
    if (threads == 1) {
        block(0, n);
        return;
    }
    // Block 0 runs on the calling thread, together with every block whose thread could not
    // be started.
    std::vector<std::thread> workers;
    // Growing the vector later could throw while threads are running, and destroying a joinable
    // thread ends the process.
    workers.reserve(threads - 1);
    // Rounded up so that the blocks cover all points: 10 points on 4 threads give blocks of 3, 3,
    // 3 and 1. With 5 points on 4 threads the step is 2 and three blocks are enough, hence the
    // assigned < n test in the loop.
    const std::size_t step = (n + threads - 1) / threads;
    std::size_t assigned = std::min(n, step);
    for (std::size_t t = 1; t < threads && assigned < n; ++t) {
        const std::size_t begin = assigned, end = std::min(n, begin + step);
        try {
            workers.emplace_back(block, begin, end);
        } catch (const std::system_error&) {
            break;
        }
        // Moves on only after the thread has started, so after a failed start the range from
        // assigned to n is exactly the work left over.
        assigned = end;
    }
    block(0, std::min(n, step));
    block(assigned, n);
    // The workers refer to this call's locals and arguments, so they must end before it returns.
    for (std::thread& w : workers) w.join();
}

} // namespace

bool qVardaProcess::Compute(const qVardaDialog& dialog, QString& errorMessage, oxPointCloud*& out,
                            bool /*allowsDialog*/, QWidget* /*parent*/, oxMainAppInterface* /*app*/)
{
    oxPointCloud* cloud1 = dialog.cloud1();
    oxPointCloud* cloud2 = dialog.cloud2();
    if (!cloud1 || !cloud2 || cloud1->size() == 0 || cloud2->size() == 0) {
        errorMessage = QStringLiteral("Compute needs two non-empty clouds");
        return false;
    }

    const oxPointCloud* base = cloud1;
    const oxPointCloud* reference = cloud2;
    switch (dialog.getExportOption()) {
    case qVardaDialog::PROJECT_ON_CLOUD1: break;
    case qVardaDialog::PROJECT_ON_CLOUD2:
        base = cloud2;
        reference = cloud1;
        break;
    case qVardaDialog::PROJECT_ON_CORE_POINTS:
        base = dialog.getCorePointsCloud();
        if (!base) {
            errorMessage = QStringLiteral("No core points cloud");
            return false;
        }
        break;
    }

    try {
        const unsigned n = base->size();
        auto result = std::make_unique<oxPointCloud>(base->getName() + QStringLiteral(" - distances"),
                                                     oxObject::GENERATE_ID);
        result->copyGlobalShiftAndScale(*base);
        std::vector<double> distances;
        // A refused reservation is turned into bad_alloc so that all memory failures meet in the
        // one handler below.
        if (!result->reserve(n) || !oxMemory::reserve(distances, n)) throw std::bad_alloc();
        for (const oxVec3f& p : base->points()) result->addPoint(p);
        // The workers write by index, so the elements must exist first; the capacity is already
        // there.
        distances.resize(n);

        // Never more threads than the machine runs at once, whatever the parameter says.
        const int threads = std::min(dialog.getMaxThreadCount(), std::max(1, QThread::idealThreadCount()));
        nearestDistances(base->points(), reference->points(), distances, threads);

        const int sfIndex = result->addScalarField("distance");
        oxScalarField::Shared field = result->getOXScalarField(sfIndex);
        if (!field || !field->reserveSafe(n)) throw std::bad_alloc();
        for (double d : distances) field->addElement(d);
        // Needs the complete field, so it follows the last addElement.
        field->computeMinAndMax();
        result->setCurrentDisplayedScalarField(sfIndex);

        // Ownership passes to the caller as the last step, after everything that can fail.
        out = result.release();
        return true;
    } catch (const std::bad_alloc&) {
        errorMessage = QStringLiteral("Not enough memory");
        return false;
    }
}
