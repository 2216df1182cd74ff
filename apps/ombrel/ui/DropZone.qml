// The dashed card at the head of the files section. `note` is the place's
// note for the next files; noteEdited(text) when the person types in it;
// choose() opens the place's chooser.
import QtQuick
import Ombrel

Item {
    property string label
    property string note
    signal noteEdited(string text)
    signal choose()
    implicitHeight: 64
}
