// Environment variables set for one test and put back after it.
#pragma once

#include <QByteArray>
#include <QList>

#include <optional>
#include <utility>

namespace testing_support {

// Saves a variable's present state before each change and puts the saved states back in the
// destructor. Neither set() nor unset() checks for an earlier entry, so a name may be changed
// repeatedly.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        // Newest first: after unset, A, B the restore passes through A and ends at unset.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                qputenv(it->first.constData(), *it->second);
            else
                qunsetenv(it->first.constData());
        }
    }

    void set(const char* name, const QByteArray& value) {
        remember(name);
        qputenv(name, value);
    }
    void unset(const char* name) {
        remember(name);
        qunsetenv(name);
    }

private:
    void remember(const char* name) {
        // qgetenv alone gives an empty array both for an empty variable and for one not set.
        saved_.append({name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                                             : std::nullopt});
    }
    QList<std::pair<QByteArray, std::optional<QByteArray>>> saved_;
};

}  // namespace testing_support
