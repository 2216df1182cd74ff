// A symbol of the app's icons drawn at the item's size in one or two
// colours (the second defaults to the first).
import QtQuick
import Ombrel

IconItem {
    width: 16
    height: 16
    color: Theme.ink
    secondColor: color
}
