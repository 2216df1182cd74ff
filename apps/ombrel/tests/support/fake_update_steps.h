// The updater's steps as a test scripts them: each step answers what the
// test set, counts its calls and, when told to hold, waits until the test
// opens its gate. Ending the fake cuts every held wait short, as the real
// steps do when the app ends.
#pragma once

#include "update_steps.h"
#include "waits.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

namespace testing_support {

// An offer of this version, with its notes.
inline ombrel::UpdateOffer offerOf(const char* version, const char* notes = "") {
    return ombrel::UpdateOffer{QString::fromUtf8(version), QString::fromUtf8(notes),
                               QStringLiteral("https://example.test/downloads/Ombrel.tar.gz"), QString(64, u'a'), 100};
}

class Gate : public QObject {
    Q_OBJECT

public:
    void open() { Q_EMIT opened(); }

Q_SIGNALS:
    void opened();
};

class FakeUpdateSteps : public ombrel::UpdateSteps {
public:
    ~FakeUpdateSteps() override { waits_.stop(); }

    // What the steps answer.
    std::optional<QString> version = QStringLiteral("1.0.0");
    std::optional<ombrel::UpdateOffer> offer;
    // Thrown by check instead of answering; a plain error when `plainError`.
    std::optional<ombrel::UpdateStepError> checkFailure;
    bool plainError = false;
    std::optional<QString> installFolder = QStringLiteral("/opt/Ombrel");
    QString cannotReplaceText = QStringLiteral("Ombrel cannot replace itself here.");
    // The file download() writes and answers; empty: no file.
    QString archive;
    std::optional<ombrel::UpdateStepError> downloadFailure;
    QString staged = QStringLiteral("/opt/.Ombrel-staged/Ombrel");
    std::optional<ombrel::UpdateStepError> stageFailure;
    std::optional<ombrel::UpdateStepError> relaunchFailure;

    // Held steps wait for their gate.
    bool holdChecks = false;
    bool holdDownloads = false;
    Gate checkGate;
    Gate downloadGate;
    Gate pauseGate;

    // What was asked.
    int checks = 0;
    int downloads = 0;
    int stages = 0;
    int quits = 0;
    std::vector<std::chrono::seconds> pauses;
    QStringList relaunches;  // "install -> staged"
    QString stagedArchive;

    std::optional<QString> currentVersion() override { return version; }
    QCoro::Task<std::optional<ombrel::UpdateOffer>> check() override;
    std::optional<QString> replaceable() override { return installFolder; }
    QString cannotReplace() override { return cannotReplaceText; }
    QCoro::Task<QString> download(ombrel::UpdateOffer) override;
    QCoro::Task<QString> stage(QString file, ombrel::UpdateOffer, QString) override;
    void relaunch(const QString& install, const QString& stagedTree) override;
    void quit() override { ++quits; }
    QCoro::Task<> pause(std::chrono::seconds duration) override;

private:
    ombrel::Waits waits_;
};

}  // namespace testing_support
