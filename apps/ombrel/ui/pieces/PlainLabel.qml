// A label that shows its text as written. Qt's Text and Label take a text
// that looks like markup for styled text, images from any address included;
// the texts the views show come from the team server and from other people
// (team and chat names, problems, handles), so every text of the module is
// plain: this label, or an item that sets textFormat itself.
import QtQuick
import QtQuick.Controls

Label {
    textFormat: Text.PlainText
}
