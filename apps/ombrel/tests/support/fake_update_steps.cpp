/*
 * Plays the updater's steps from fields the test sets, without network or install. Each coroutine
 * step notes its call first, then waits if held, then throws the scripted failure or answers. A
 * test can therefore see that a step has begun, change its answer while it is held, and open the
 * gate to let it go on.
 */
#include "fake_update_steps.h"

#include <QFile>

#include <stdexcept>

namespace testing_support {

QCoro::Task<std::optional<ombrel::UpdateOffer>> FakeUpdateSteps::check() {
    ++checks;
    if (holdChecks)
        co_await waits_.signal(&checkGate, &Gate::opened);
    // The plain error wins over checkFailure when both are set.
    if (plainError)
        throw std::runtime_error("Connection refused");
    if (checkFailure)
        throw *checkFailure;
    // A copy: a coroutine's return moves from what it is given.
    co_return std::optional<ombrel::UpdateOffer>(offer);
}

QCoro::Task<QString> FakeUpdateSteps::download(ombrel::UpdateOffer) {
    ++downloads;
    if (holdDownloads)
        co_await waits_.signal(&downloadGate, &Gate::opened);
    if (downloadFailure)
        throw *downloadFailure;
    if (!archive.isEmpty()) {
        QFile file(archive);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write("archive");
    }
    co_return QString(archive);
}

QCoro::Task<QString> FakeUpdateSteps::stage(QString file, ombrel::UpdateOffer, QString) {
    ++stages;
    stagedArchive = file;
    if (stageFailure)
        throw *stageFailure;
    co_return QString(staged);
}

void FakeUpdateSteps::relaunch(const QString& install, const QString& stagedTree) {
    if (relaunchFailure)
        throw *relaunchFailure;
    relaunches.append(install + QStringLiteral(" -> ") + stagedTree);
}

// Time never passes by itself here: every pause lasts until pauseGate opens, whatever its
// duration. A gate remembers nothing, so an open() before the wait is lost.
QCoro::Task<> FakeUpdateSteps::pause(std::chrono::seconds duration) {
    pauses.push_back(duration);
    co_await waits_.signal(&pauseGate, &Gate::opened);
}

}  // namespace testing_support

#include "moc_fake_update_steps.cpp"
