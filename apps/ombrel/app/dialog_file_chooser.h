// The app's file chooser: the desktop's open dialog (the portal's or the
// platform theme's where there is one, else Qt's own), asked without a
// nested event loop, window-modal over the window that has the focus.
#pragma once

#include "pieces/file_chooser.h"

namespace ombrel {

class DialogFileChooser final : public FileChooser {
public:
    // `native` false always takes Qt's own dialog, which tests can drive.
    explicit DialogFileChooser(bool native = true) : native_(native) {}

    void choose(const FileChoice& choice, QObject* context, Chosen chosen) override;

private:
    bool native_;
};

}  // namespace ombrel
