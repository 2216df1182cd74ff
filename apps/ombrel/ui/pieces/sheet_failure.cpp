/*
 * Rethrows the stored exception to find out its type, then picks the text to show, with a general
 * sentence for unknown types.
 */
#include "pieces/sheet_failure.h"

#include "hub_client.h"

namespace ombrel {

QString sheetFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HubError& e) {
        return e.description();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("Something went wrong.");
}

}  // namespace ombrel
