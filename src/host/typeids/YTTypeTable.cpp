// The registry's table: identifier, direct parents, file-name extensions, type codes and result
// group. Parents come before their children so that a walk in table order meets a type's
// ancestors first; the groups (1 messages, 2 contacts, 3 settings panes, 4 fonts, 5 bookmarks,
// 6 events, 7 to-do items, 8 applications, 9 folders, 10 audio, 11 movies, 12 page documents,
// 13 presentations, 14 web history, 15 images, 16 source code, 18 documents) are the result
// groups of the query engine; 17 is not used.
#include "host/typeids/YTTypes.h"

namespace ki::typeids {

namespace {

// clang-format off
const TypeRow kRows[] = {
    // Roots and abstract kinds.
    {"base.item", "", "", "", 0},
    {"base.content", "base.item\0", "", "", 0},
    {"base.data", "base.item\0", "", "", 0},
    {"base.folder", "base.item\0", "", "fold\0", 9},
    {"base.volume", "base.folder\0", "", "disk\0", 9},
    {"base.mount-point", "base.folder\0", "", "", 9},
    {"base.package", "base.folder\0", "", "", 9},
    {"base.bundle", "base.folder\0", "bundle\0", "", 9},
    {"base.symbolic-link", "base.item\0", "", "slnk\0", 0},
    {"base.alias-file", "base.data\0", "", "alis\0", 0},
    {"base.executable", "base.item\0", "", "", 0},
    {"base.archive", "base.data\0", "", "", 0},
    {"base.database", "base.data\0", "db\0sqlite\0", "", 0},
    {"base.disk-image", "base.archive\0", "img\0iso\0dmg\0", "", 0},
    {"base.text", "base.data\0base.content\0", "", "", 0},

    // Messages.
    {"base.message", "base.data\0base.content\0", "", "", 1},
    {"base.mail-message", "base.message\0", "eml\0emlx\0", "", 1},
    {"base.mail-mailbox", "base.message\0", "mbox\0", "", 1},
    {"base.chat-transcript", "base.message\0", "chat\0", "", 1},
    {"base.news-message", "base.message\0", "nws\0", "", 1},
    {"base.mail-partial", "base.mail-message\0", "partial\0", "", 1},

    // Contacts.
    {"base.contact", "base.data\0base.content\0", "", "", 2},
    {"base.vcard", "base.contact\0", "vcf\0vcard\0", "vCrd\0", 2},
    {"base.contact-group", "base.contact\0", "cgrp\0", "", 2},
    {"base.ldif", "base.contact\0", "ldif\0", "", 2},
    {"base.contact-archive", "base.contact\0base.archive\0", "abbu\0", "", 2},

    // Settings panes.
    {"base.settings-pane", "base.bundle\0", "settingspane\0", "", 3},
    {"base.settings-plugin", "base.settings-pane\0", "prefpane\0", "APPL\0", 3},
    {"base.settings-profile", "base.data\0", "profile\0", "", 3},
    {"base.configuration-file", "base.data\0", "conf\0cfg\0", "", 3},

    // Fonts.
    {"base.font", "base.data\0base.content\0", "", "", 4},
    {"base.truetype-font", "base.font\0", "ttf\0", "tfil\0", 4},
    {"base.opentype-font", "base.font\0", "otf\0", "OTTO\0", 4},
    {"base.truetype-collection", "base.font\0", "ttc\0", "", 4},
    {"base.postscript-font", "base.font\0", "pfb\0pfa\0", "LWFN\0", 4},
    {"base.web-font", "base.font\0", "woff\0woff2\0", "", 4},
    {"base.bitmap-font", "base.font\0", "bdf\0pcf\0", "FFIL\0", 4},

    // Bookmarks.
    {"base.bookmark", "base.data\0", "", "", 5},
    {"base.internet-location", "base.bookmark\0", "url\0webloc\0", "ilht\0", 5},
    {"base.file-location", "base.bookmark\0", "fileloc\0", "ilfi\0", 5},
    {"base.mail-location", "base.bookmark\0", "mailloc\0", "ilma\0", 5},
    {"base.bookmark-list", "base.bookmark\0", "bookmarks\0", "", 5},

    // Events.
    {"base.calendar-event", "base.data\0base.content\0", "", "", 6},
    {"base.ics-calendar", "base.calendar-event\0", "ics\0ical\0", "iCal\0", 6},
    {"base.vcalendar", "base.calendar-event\0", "vcs\0", "", 6},
    {"base.event-record", "base.calendar-event\0", "event\0", "", 6},
    {"base.meeting-invitation", "base.calendar-event\0", "invite\0", "", 6},

    // To-do items.
    {"base.todo-item", "base.data\0base.content\0", "", "", 7},
    {"base.todo-record", "base.todo-item\0", "todo\0", "", 7},
    {"base.task-list", "base.todo-item\0", "tasks\0", "", 7},
    {"base.reminder", "base.todo-item\0", "reminder\0", "", 7},

    // Applications.
    {"base.application", "base.executable\0", "", "", 8},
    {"base.application-bundle", "base.application\0base.bundle\0", "app\0", "APPL\0", 8},
    {"base.application-file", "base.application\0base.data\0", "", "APPL\0", 8},
    {"base.unix-executable", "base.application\0base.data\0", "", "", 8},
    {"base.windows-executable", "base.application\0base.data\0", "exe\0", "", 8},
    {"base.application-image", "base.application\0base.data\0", "appimage\0", "", 8},
    {"base.web-application", "base.application\0", "webapp\0", "", 8},
    {"base.widget", "base.application\0base.bundle\0", "wdgt\0", "", 8},

    // Audio.
    {"base.audiovisual-content", "base.data\0base.content\0", "", "", 0},
    {"base.audio", "base.audiovisual-content\0", "", "", 10},
    {"base.mp3", "base.audio\0", "mp3\0", "MPG3\0", 10},
    {"base.mpeg4-audio", "base.audio\0", "m4a\0m4b\0", "M4A \0", 10},
    {"base.aiff-audio", "base.audio\0", "aiff\0aif\0", "AIFF\0", 10},
    {"base.wave-audio", "base.audio\0", "wav\0wave\0", "WAVE\0", 10},
    {"base.flac-audio", "base.audio\0", "flac\0", "", 10},
    {"base.ogg-audio", "base.audio\0", "ogg\0oga\0opus\0", "", 10},
    {"base.midi-audio", "base.audio\0", "mid\0midi\0", "Midi\0", 10},
    {"base.playlist", "base.audio\0", "m3u\0pls\0", "", 10},
    {"base.ringtone", "base.mpeg4-audio\0", "m4r\0", "", 10},

    // Movies.
    {"base.movie", "base.audiovisual-content\0", "", "", 11},
    {"base.video", "base.movie\0", "", "", 11},
    {"base.mpeg4-movie", "base.video\0", "mp4\0m4v\0", "mpg4\0", 11},
    {"base.quicktime-movie", "base.video\0", "mov\0qt\0", "MooV\0", 11},
    {"base.mpeg-movie", "base.video\0", "mpg\0mpeg\0", "MPEG\0", 11},
    {"base.avi-movie", "base.video\0", "avi\0", "VfW \0", 11},
    {"base.matroska-movie", "base.video\0", "mkv\0", "", 11},
    {"base.webm-movie", "base.video\0", "webm\0", "", 11},

    // Page documents.
    {"base.composite-content", "base.content\0", "", "", 0},
    {"base.pdf", "base.data\0base.composite-content\0", "pdf\0", "PDF \0", 12},
    {"base.postscript", "base.data\0base.composite-content\0", "ps\0", "", 12},
    {"base.eps", "base.postscript\0", "eps\0", "EPSF\0", 12},
    {"base.xps-document", "base.data\0base.composite-content\0", "xps\0", "", 12},
    {"base.djvu-document", "base.data\0base.composite-content\0", "djvu\0", "", 12},

    // Presentations.
    {"base.presentation", "base.composite-content\0", "", "", 13},
    {"base.slides-document", "base.presentation\0base.data\0", "slides\0", "", 13},
    {"base.open-presentation", "base.presentation\0base.data\0", "odp\0", "", 13},
    {"base.ooxml-presentation", "base.presentation\0base.data\0", "pptx\0", "", 13},
    {"base.legacy-presentation", "base.presentation\0base.data\0", "ppt\0pps\0", "SLD8\0", 13},
    {"base.key-presentation", "base.presentation\0base.package\0", "key\0", "", 13},

    // Web history.
    {"base.history-item", "base.data\0", "", "", 14},
    {"base.web-archive", "base.history-item\0", "webarchive\0mht\0", "", 14},
    {"base.history-record", "base.history-item\0", "history\0", "", 14},

    // Images.
    {"base.image", "base.data\0base.content\0", "", "", 15},
    {"base.jpeg", "base.image\0", "jpg\0jpeg\0jpe\0", "JPEG\0", 15},
    {"base.png", "base.image\0", "png\0", "PNGf\0", 15},
    {"base.gif", "base.image\0", "gif\0", "GIFf\0", 15},
    {"base.tiff", "base.image\0", "tif\0tiff\0", "TIFF\0", 15},
    {"base.bmp", "base.image\0", "bmp\0", "BMPf\0", 15},
    {"base.heif", "base.image\0", "heic\0heif\0", "", 15},
    {"base.webp", "base.image\0", "webp\0", "", 15},
    {"base.svg-image", "base.image\0base.text\0", "svg\0", "", 15},
    {"base.camera-raw-image", "base.image\0", "", "", 15},
    {"base.dng-image", "base.camera-raw-image\0", "dng\0", "", 15},
    {"base.icon-image", "base.image\0", "ico\0icns\0", "", 15},
    {"base.photoshop-image", "base.image\0", "psd\0", "8BPS\0", 15},

    // Text and source code.
    {"base.plain-text", "base.text\0", "txt\0text\0", "TEXT\0", 18},
    {"base.utf8-plain-text", "base.plain-text\0", "", "", 18},
    {"base.source-code", "base.plain-text\0", "", "", 16},
    {"base.c-source", "base.source-code\0", "c\0", "", 16},
    {"base.c-header", "base.source-code\0", "h\0", "", 16},
    {"base.c-plus-plus-source", "base.source-code\0", "cpp\0cc\0cxx\0", "", 16},
    {"base.c-plus-plus-header", "base.source-code\0", "hpp\0hh\0hxx\0", "", 16},
    {"base.objective-c-source", "base.source-code\0", "m\0", "", 16},
    {"base.swift-source", "base.source-code\0", "swift\0", "", 16},
    {"base.java-source", "base.source-code\0", "java\0", "", 16},
    {"base.rust-source", "base.source-code\0", "rs\0", "", 16},
    {"base.go-source", "base.source-code\0", "go\0", "", 16},
    {"base.script", "base.source-code\0", "", "", 16},
    {"base.shell-script", "base.script\0", "sh\0bash\0zsh\0", "", 16},
    {"base.python-script", "base.script\0", "py\0", "", 16},
    {"base.perl-script", "base.script\0", "pl\0pm\0", "", 16},
    {"base.ruby-script", "base.script\0", "rb\0", "", 16},
    {"base.javascript-source", "base.script\0", "js\0mjs\0", "", 16},
    {"base.assembly-source", "base.source-code\0", "s\0asm\0", "", 16},

    // Documents.
    {"base.rtf", "base.text\0", "rtf\0", "RTF \0", 18},
    {"base.html", "base.text\0", "html\0htm\0", "HTML\0", 18},
    {"base.xml", "base.text\0", "xml\0", "", 18},
    {"base.markdown", "base.plain-text\0", "md\0markdown\0", "", 18},
    {"base.csv-text", "base.plain-text\0", "csv\0", "", 18},
    {"base.word-document", "base.data\0base.composite-content\0", "doc\0", "W8BN\0", 18},
    {"base.ooxml-document", "base.data\0base.composite-content\0", "docx\0", "", 18},
    {"base.open-document-text", "base.data\0base.composite-content\0", "odt\0", "", 18},
    {"base.pages-document", "base.package\0base.composite-content\0", "pages\0", "", 18},
    {"base.spreadsheet", "base.content\0", "", "", 18},
    {"base.legacy-spreadsheet", "base.spreadsheet\0base.data\0", "xls\0", "XLS8\0", 18},
    {"base.ooxml-spreadsheet", "base.spreadsheet\0base.data\0", "xlsx\0", "", 18},
    {"base.open-spreadsheet", "base.spreadsheet\0base.data\0", "ods\0", "", 18},
    {"base.numbers-spreadsheet", "base.spreadsheet\0base.package\0", "numbers\0", "", 18},
    {"base.epub", "base.data\0base.composite-content\0", "epub\0", "", 18},
    {"base.log", "base.plain-text\0", "log\0", "", 18},

    // Archives (no result group of their own).
    {"base.zip-archive", "base.archive\0", "zip\0", "ZIP \0", 0},
    {"base.gzip-archive", "base.archive\0", "gz\0tgz\0", "", 0},
    {"base.tar-archive", "base.archive\0", "tar\0", "", 0},
    {"base.bzip2-archive", "base.archive\0", "bz2\0", "", 0},
    {"base.xz-archive", "base.archive\0", "xz\0", "", 0},
    {"base.7z-archive", "base.archive\0", "7z\0", "", 0},
};
// clang-format on

}  // namespace

// Gives out the table and its row count, which follows from the array size, so a new row needs no
// other change here; count must not be null. In the list columns every entry ends in its own \0
// and the literal adds one more, so an empty entry marks the end: "tif\0tiff\0" holds tif and
// tiff. Dropping the last \0 would remove that mark. An entry starting with a digit from 0 to 7
// cannot directly follow \0 in one literal, because "\07z" is read as a single octal escape and
// then z.
const TypeRow *type_rows(size_t *count) {
    *count = sizeof kRows / sizeof kRows[0];
    // The rows have static storage, so the pointer stays valid for the whole run and is not to be
    // freed. The group is written out in each row and can differ from the parent's:
    // base.source-code has 16 under base.plain-text with 18, and base.settings-pane has 3 under
    // base.bundle with 9. A row may have two parents, as base.svg-image does with base.image and
    // base.text. Type codes are four characters, padded with a space where needed as in "PDF ",
    // and can repeat: APPL stands in three rows, so a code alone does not settle the type.
    return kRows;
}

}  // namespace ki::typeids
