// Handing generated files to the user. The services write every file into a folder of the data
// directory; from there these operations show the save dialog, which writes a copy where the user
// chose, zip several files into one bundle first, let the user pick a file to import, and open a
// file or folder with the desktop's own handler.
//
// All dialogs go through the page's one file picker (ensure_file_picker); tests put a stand-in
// there. The waiting operations hand their result to a callback on the event loop instead of
// blocking it. Openers are started with an argument vector through utils::run_process on the
// worker pool, after the path was checked to exist; nothing here throws to its caller except a
// failing open dialog in pick_import_path. Warnings go to the logger "tavrin.utils.files".
#pragma once

#include <QByteArray>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::ui::components {

class Page;

namespace files {

inline constexpr std::string_view DEFAULT_BUNDLE_NAME = "export.zip";
inline constexpr std::string_view BUNDLE_DIR_PREFIX = "tavrin_zip_";
inline constexpr std::string_view PICKED_FILE_PREFIX = "tavrin_";

using MaybePath = std::optional<std::string>;
using PathHandler = std::function<void(MaybePath)>;

// The extensions the save dialog offers for a format (looked up in lower case): "csv" -> csv;
// "xlsx" -> xlsx, xlsm; "xls" -> xls, xlsx; "pdf", "db", "sql", "zip" -> themselves; else none.
std::vector<std::string> extensions_for_format(std::string_view format);

// The page's file dialogs.
class FilePicker {
public:
    virtual ~FilePicker() = default;

    struct SaveRequest {
        QString title;
        QString file_name;                    // proposed
        std::vector<std::string> extensions;  // none: any file type
        QByteArray bytes;                     // written at the chosen location
        bool owner_only = false;              // a database copy or a key: written 0600 from creation
    };
    // Calls `done` with the location written, or none when cancelled. A failure throws.
    virtual void save_file(Page* page, const SaveRequest& request, PathHandler done) = 0;

    struct Picked {
        std::optional<std::string> path;  // a local file
        std::optional<QByteArray> bytes;  // a file that arrives without a path
        std::string name;
    };
    // Calls `done` with the first picked file, or none.
    virtual void pick_file(Page* page, const QString& title, const std::vector<std::string>& extensions,
                           std::function<void(std::optional<Picked>)> done) = 0;
};

// Where the toolkit's file dialogs open: the folder of the last file chosen in one, else the
// user's documents folder, else the home folder; never the working directory (under a launcher
// that is the program's own folder).
QString dialog_start_folder();

// The page's picker: the toolkit's dialogs unless one was set.
FilePicker& ensure_file_picker(Page* page);
void set_file_picker(Page* page, std::shared_ptr<FilePicker> picker);

// True when an opener for the existing file or folder was started (xdg-open on Linux).
bool open_local_path(const std::filesystem::path& path);
// True when an opener for the existing regular file (or a "content:" URI, passed unchanged) was
// started: xdg-open, then gio open, kde-open, gnome-open, the first one installed.
bool open_local_file(const std::string& path);

struct SaveOptions {
    QString title;                                    // default "common.export"
    QString file_name;                                // default the file's own name
    std::optional<std::vector<std::string>> extensions;  // else those of the format, else the suffix
    std::string format;
    bool open_after = false;
    bool owner_only = false;  // a database copy or a key: readable by its owner only
};
// A copy of the existing regular file where the user chooses.
void save_path_to_user(Page* page, const std::filesystem::path& path, const SaveOptions& options, PathHandler done);

// A local path of the file the user picks (bytes without a path are written to the temporary
// folder as "tavrin_<name>", "import.bin" without a name), or none.
void pick_import_path(Page* page, const QString& title, const std::vector<std::string>& extensions, PathHandler done);

// The existing files among `paths`: one is saved as it is, two or more as a ZIP named
// `bundle_name` (deflated, bare names) built in a fresh "tavrin_zip_" temporary folder that is
// removed afterwards.
void save_bundle_to_user(Page* page, const std::vector<std::filesystem::path>& paths,
                         const std::string& bundle_name, const QString& title, const std::string& format,
                         PathHandler done);
// The ZIP that save_bundle_to_user offers (for callers and tests); throws on failure.
std::filesystem::path write_bundle_zip(const std::vector<std::filesystem::path>& paths,
                                       const std::filesystem::path& zip_path);

// Schedule the saves on the page and return at once. With a saved handler it gets the result;
// without one, a saved copy shows the message "data.exported".
void offer_export(Page* page, const std::filesystem::path& path, const std::string& format, const QString& title = {},
                  bool open_after = false, PathHandler saved = {});
void offer_exports_bundle(Page* page, const std::vector<std::filesystem::path>& paths,
                          const std::string& bundle_name = std::string(DEFAULT_BUNDLE_NAME), const QString& title = {},
                          const std::string& format = {}, PathHandler saved = {});

// Saves the PDF where the user chooses (title "documents.save_pdf") and opens the copy, falling
// back to the toolkit's URL launcher; none when the file is missing or the dialog was cancelled.
void offer_pdf_to_user(Page* page, const std::filesystem::path& path, const QString& title, bool open_after,
                       PathHandler done);

}  // namespace files
}  // namespace tavrin::ui::components
