// The dashed panel over the whole place while files it would take are
// dragged over it. It takes no input.
import QtQuick
import Ombrel

Item {
    property string label
}
