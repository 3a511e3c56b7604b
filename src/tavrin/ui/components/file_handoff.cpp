/*
 * Hands files between the program and the user: saves a finished file where a dialog says, opens
 * one with a program of the system, and picks one for import. The export offers go through
 * run_later to save_path_to_user, which reads the source into memory and passes the bytes to the
 * page's picker. The answer comes back through the handlers, where an empty path stands for a
 * cancel as well as for a failure. The picker belongs to the page, while the last used folder is
 * shared by the dialogs of all pages.
 */
#include "tavrin/ui/components/file_handoff.hpp"

#include "tavrin/utils/secure_file.hpp"

#include "tavrin/i18n/i18n.hpp"
#include "tavrin/logging_setup.hpp"
#include "tavrin/ui/components/kit.hpp"
#include "tavrin/ui/components/page.hpp"
#include "tavrin/ui/components/widgets.hpp"
#include "tavrin/utils/file_names.hpp"
#include "tavrin/utils/secure_file.hpp"
#include "tavrin/utils/spawn.hpp"
#include "tavrin/utils/text.hpp"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QStandardPaths>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>
#include <QUrl>

#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>

namespace tavrin::ui::components::files {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_setup::get_logger("tavrin.utils.files"); }

constexpr std::chrono::seconds OPENER_TIMEOUT{60};

// The error_code overload does not throw for a failed lookup: a missing path, a folder and a
// lookup error all give false.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Starts the first installed program of the list with its arguments, off the event loop; true
// when one was found and handed to the worker.
bool start_first(const std::vector<std::vector<std::string>>& candidates) {
    for (const auto& argv : candidates) {
        if (!utils::find_executable(argv.front())) continue;
        utils::SpawnOptions o;
        o.argv = argv;
        o.timeout = OPENER_TIMEOUT;
        o.max_output = 64 * 1024;
        // The worker gets its own copy of the options, as o ends with this turn of the loop.
        // Dropping the future does not wait for the program, so true tells that it was handed
        // over, not that the file opened.
        auto future = QtConcurrent::run([o] {
            const auto r = utils::run_process(o);
            if (!r.started) log()->warn("opener {} did not start: {}", o.argv.front(), r.error);
        });
        (void)future;
        return true;
    }
    return false;
}

// Asks the environment because platform_name tells only Windows and Apple apart by macro and
// answers linux here too.
bool android() { return std::getenv("ANDROID_ROOT") || std::getenv("ANDROID_DATA"); }

std::string platform_name() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

// xlsx and xlsm become "*.xlsx *.xlsm", one filter with two patterns. No extensions give an empty
// text.
QString filter_for(const std::vector<std::string>& extensions) {
    if (extensions.empty()) return {};
    QStringList patterns;
    for (const auto& e : extensions) patterns << "*." + qs(e);
    return patterns.join(' ');
}

// One folder for the whole process, empty until the first choice and forgotten at exit. It has no
// lock, so it is for the thread that runs the dialogs.
QString& last_folder() {
    static QString folder;
    return folder;
}

void remember_folder(const QString& chosen) { last_folder() = QFileInfo(chosen).absolutePath(); }

// The toolkit's dialogs, opened in the start folder.
class DialogPicker : public FilePicker {
public:
    // Shows the dialog and returns at once; the file is written later, when the user has chosen.
    void save_file(Page* page, const SaveRequest& request, PathHandler done) override {
        auto* dialog = new QFileDialog(page, request.title, dialog_start_folder());
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->selectFile(request.file_name);
        if (!request.extensions.empty()) {
            dialog->setNameFilter(filter_for(request.extensions));
            // A name typed without an extension gets the first of the list, so report becomes
            // report.xlsx for xlsx and xlsm.
            dialog->setDefaultSuffix(qs(request.extensions.front()));
        }
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // The request is only a reference and may be gone when the user answers, so the handler
        // carries its own copies.
        const QByteArray bytes = request.bytes;
        const bool owner_only = request.owner_only;
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [bytes, owner_only, done](const QString& chosen) {
            // Remembered before the write, so the next dialog opens here even when this save
            // fails.
            remember_folder(chosen);
            // write_private_file reports failure by throwing. The exception is caught here and
            // becomes an empty answer, because it must not leave a slot.
            if (owner_only) {
                try {
                    utils::write_private_file(ss(chosen), std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
                } catch (const std::exception& e) {
                    log()->warn("FilePicker.save_file failed for {}: {}", ss(chosen), e.what());
                    done(std::nullopt);
                    return;
                }
                done(ss(chosen));
                return;
            }
            QFile out(chosen);
            // Truncate drops the old content of a file the user chose to replace. A write that
            // takes fewer bytes than it was given counts as failed.
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size()) {
                log()->warn("FilePicker.save_file failed for {}", ss(chosen));
                done(std::nullopt);
                return;
            }
            done(ss(chosen));
        });
        // A cancel is answered too, so the caller is not left waiting.
        QObject::connect(dialog, &QFileDialog::rejected, dialog, [done] { done(std::nullopt); });
        dialog->open();
    }

    void pick_file(Page* page, const QString& title, const std::vector<std::string>& extensions,
                   std::function<void(std::optional<Picked>)> done) override {
        auto* dialog = new QFileDialog(page, title, dialog_start_folder());
        dialog->setFileMode(QFileDialog::ExistingFile);
        if (!extensions.empty()) dialog->setNameFilter(filter_for(extensions));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [done](const QString& chosen) {
            remember_folder(chosen);
            // Path and name are filled but no bytes, so pick_import_path takes the chosen path as
            // it is.
            Picked p;
            p.path = ss(chosen);
            p.name = ss(QFileInfo(chosen).fileName());
            done(p);
        });
        QObject::connect(dialog, &QFileDialog::rejected, dialog, [done] { done(std::nullopt); });
        dialog->open();
    }
};

// Keeps the picker with the page, so it goes when the page goes.
class PickerHolder : public QObject {
public:
    // The class has no Q_OBJECT, so this name is what holder_of finds it by. No other direct child
    // of the page may use it.
    explicit PickerHolder(QObject* parent) : QObject(parent) { setObjectName("files.picker"); }
    std::shared_ptr<FilePicker> picker = std::make_shared<DialogPicker>();
};

// Made at first use. Looking at direct children only keeps the holder of a page nested inside this
// one from being taken for its own.
PickerHolder* holder_of(Page* page) {
    if (auto* h = page->findChild<PickerHolder*>("files.picker", Qt::FindDirectChildrenOnly)) return h;
    return new PickerHolder(page);
}

QString tr_or(const QString& given, std::string_view key) { return given.isEmpty() ? tr_key(key) : given; }

}  // namespace

// The remembered folder can be deleted or unmounted between two dialogs, so it is checked each
// time; then come the documents folder and, unchecked, the home folder.
QString dialog_start_folder() {
    if (!last_folder().isEmpty() && QFileInfo(last_folder()).isDir()) return last_folder();
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
    return QDir::homePath();
}

// The first entry also becomes the save dialog's default suffix, so the order matters: XLS in any
// letter case gives xls before xlsx. An unknown format gives an empty list, and the dialog then
// sets no filter.
std::vector<std::string> extensions_for_format(std::string_view format) {
    const std::string f = utils::text::trimmed_lower(format);
    if (f == "csv") return {"csv"};
    if (f == "xlsx") return {"xlsx", "xlsm"};
    if (f == "xls") return {"xls", "xlsx"};
    if (f == "pdf" || f == "db" || f == "sql" || f == "zip") return {f};
    return {};
}

// The reference points into the holder, so do not keep it past a set_file_picker call or the life
// of the page.
FilePicker& ensure_file_picker(Page* page) { return *holder_of(page)->picker; }

// A null picker brings the toolkit's dialogs back, so the holder always has one and
// ensure_file_picker can dereference it unchecked.
void set_file_picker(Page* page, std::shared_ptr<FilePicker> picker) {
    holder_of(page)->picker = picker ? std::move(picker) : std::make_shared<DialogPicker>();
}

// Asks only that the path exists, so it opens folders as well, where open_local_file wants a
// regular file.
bool open_local_path(const fs::path& path) {
    try {
        std::error_code ec;
        if (path.empty() || !fs::exists(path, ec)) {
            log()->warn("open_local_path: missing {}", path.string());
            return false;
        }
        // The opener is a process of its own, so it gets a path that does not depend on a working
        // directory.
        const std::string abs = fs::absolute(path).string();
        const std::string os = platform_name();
        if (os == "windows") return QDesktopServices::openUrl(QUrl::fromLocalFile(qs(abs)));
        if (os == "macos") return start_first({{"open", abs}});
        return start_first({{"xdg-open", abs}});
    } catch (const std::exception& e) {
        log()->warn("open_local_path failed for {}: {}", path.string(), e.what());
        return false;
    }
}

bool open_local_file(const std::string& path) {
    try {
        // A content: URI names something held by an Android provider and is no path, so it skips
        // the file check and is not made absolute.
        const bool content = path.rfind("content:", 0) == 0;
        if (!content && !is_regular(path)) {
            log()->warn("open_local_file: missing file {}", path);
            return false;
        }
        const std::string target = content ? path : fs::absolute(path).string();
        const std::string os = platform_name();
        if (os == "windows") return QDesktopServices::openUrl(QUrl::fromLocalFile(qs(target)));
        if (os == "macos") return start_first({{"open", target}});
        if (android()) {
            // The intent takes its data as a URI, so a plain path gets the file scheme here, while
            // xdg-open gets the target as it is. When neither program is found, control goes on to
            // the longer list below.
            const std::string uri = content ? target : ss(QUrl::fromLocalFile(qs(target)).toString());
            if (start_first({{"am", "start", "-a", "android.intent.action.VIEW", "-d", uri, "-t", "application/pdf"},
                             {"xdg-open", target}}))
                return true;
        }
        if (start_first({{"xdg-open", target}, {"gio", "open", target}, {"kde-open", target}, {"gnome-open", target}}))
            return true;
        log()->warn("open_local_file: no opener found for {}", path);
        return false;
    } catch (const std::exception& e) {
        log()->warn("open_local_file failed for {}: {}", path, e.what());
        return false;
    }
}

// Reads the whole source before the dialog opens, so the saved copy does not change if the file is
// altered or removed while the user chooses. done may be empty and is tested before each call.
void save_path_to_user(Page* page, const fs::path& path, const SaveOptions& options, PathHandler done) {
    if (!is_regular(path)) {
        log()->warn("save_path_to_user: missing file {}", path.string());
        if (done) done(std::nullopt);
        return;
    }
    // Taken from the options, else from the format, else from the file's own name, where
    // Report.PDF gives pdf. has_extension has to be asked first, because substr(1) throws on an
    // empty text.
    std::vector<std::string> extensions;
    if (options.extensions && !options.extensions->empty()) extensions = *options.extensions;
    else if (!options.format.empty()) extensions = extensions_for_format(options.format);
    else if (path.has_extension()) extensions = {utils::text::to_lower_ascii(path.extension().string().substr(1))};

    QFile in(qs(path.string()));
    FilePicker::SaveRequest request;
    request.title = tr_or(options.title, "common.export");
    request.file_name = options.file_name.isEmpty() ? qs(path.filename().string()) : options.file_name;
    request.extensions = extensions;
    request.owner_only = options.owner_only;
    if (!in.open(QIODevice::ReadOnly)) {
        log()->warn("save_path_to_user: missing file {}", path.string());
        if (done) done(std::nullopt);
        return;
    }
    request.bytes = in.readAll();
    const bool open_after = options.open_after;
    try {
        ensure_file_picker(page).save_file(page, request, [done, open_after, path](MaybePath chosen) {
            // Opening comes before done, and its result is not passed on: a saved file that no
            // program opens is still reported as saved.
            if (chosen && open_after) open_local_file(*chosen);
            if (done) done(chosen);
        });
    } catch (const std::exception& e) {
        log()->warn("FilePicker.save_file failed for {}: {}", path.string(), e.what());
        if (done) done(std::nullopt);
    }
}

void pick_import_path(Page* page, const QString& title, const std::vector<std::string>& extensions, PathHandler done) {
    ensure_file_picker(page).pick_file(page, tr_or(title, "common.import"), extensions,
                                       [done](std::optional<FilePicker::Picked> picked) {
                                           // A path wins over bytes, and a pick that carries
                                           // neither is answered like a cancel.
                                           if (!picked) return done(std::nullopt);
                                           if (picked->path) return done(picked->path);
                                           if (!picked->bytes) return done(std::nullopt);
                                           const std::string name = utils::sanitize_file_name(
                                               picked->name.empty() ? "import.bin" : picked->name);
                                           // Bytes without a path are written to the temporary
                                           // folder so that the caller gets a path in every case.
                                           // Picking data.csv twice writes the same file again,
                                           // and the copy is left in place for the caller to read.
                                           const fs::path out = fs::temp_directory_path() /
                                                                (std::string(PICKED_FILE_PREFIX) + name);
                                           std::ofstream f(out, std::ios::binary | std::ios::trunc);
                                           f.write(picked->bytes->constData(), picked->bytes->size());
                                           f.close();
                                           // Tested after close(), so a failure while the last
                                           // bytes are flushed also gives an empty answer.
                                           done(f ? MaybePath(out.string()) : std::nullopt);
                                       });
}

// libzip reads the sources only in zip_close, so the inputs must stay in place until then. Each
// failure after the archive is open discards it before throwing, and ZIP_TRUNCATE drops what an
// older file of that name held.
fs::path write_bundle_zip(const std::vector<fs::path>& paths, const fs::path& zip_path) {
    int err = 0;
    zip_t* z = zip_open(zip_path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open failed");
    std::set<std::string> used;
    for (const auto& p : paths) {
        // Entries carry no folder, so of a/list.csv and b/list.csv only the first goes in.
        std::string name = p.filename().string();
        if (!used.insert(name).second) continue;  // one entry per bare name
        zip_source_t* src = zip_source_file(z, p.string().c_str(), 0, -1);
        if (!src) {
            zip_discard(z);
            throw std::runtime_error("zip_source_file failed");
        }
        const zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // Once added, a source belongs to the archive; one that was refused is still ours to
            // free.
            zip_source_free(src);
            zip_discard(z);
            throw std::runtime_error("zip_file_add failed");
        }
        zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    }
    if (zip_close(z) != 0) {
        // A failed zip_close leaves the archive open, so it has to be discarded to free it.
        zip_discard(z);
        throw std::runtime_error("zip_close failed");
    }
    return zip_path;
}

// Leaves out missing files without a word, and the number that remains decides: none gives an
// empty answer, one is saved as it is, more are zipped. Three paths with one missing make a zip
// from two.
void save_bundle_to_user(Page* page, const std::vector<fs::path>& paths, const std::string& bundle_name,
                         const QString& title, const std::string& format, PathHandler done) {
    std::vector<fs::path> existing;
    for (const auto& p : paths)
        if (is_regular(p)) existing.push_back(p);
    if (existing.empty()) {
        if (done) done(std::nullopt);
        return;
    }
    if (existing.size() == 1) {
        save_path_to_user(page, existing.front(), {title, {}, std::nullopt, format, false}, std::move(done));
        return;
    }
    // Shared because the handler below may be copied and a QTemporaryDir cannot be; the folder is
    // removed when its last holder lets go.
    auto dir = std::make_shared<QTemporaryDir>(QDir::tempPath() + "/" + qs(BUNDLE_DIR_PREFIX) + "XXXXXX");
    const std::string name = utils::sanitize_file_name(bundle_name.empty() ? std::string(DEFAULT_BUNDLE_NAME) : bundle_name);
    fs::path zip_path;
    try {
        // Thrown so that a missing folder and a failed zip end in the same log line and empty
        // answer.
        if (!dir->isValid()) throw std::runtime_error("no temporary folder");
        zip_path = write_bundle_zip(existing, fs::path(ss(dir->path())) / name);
    } catch (const std::exception& e) {
        log()->warn("save_bundle_to_user failed for {}: {}", name, e.what());
        if (done) done(std::nullopt);
        return;
    }
    // The folder goes when the save has answered, saved or not.
    save_path_to_user(page, zip_path, {title, qs(name), std::vector<std::string>{"zip"}, "zip", false},
                      [dir, done](MaybePath chosen) mutable {
                          dir.reset();
                          if (done) done(chosen);
                      });
}

namespace {

// A caller's own handler takes the place of the message. Without one, a saved path is shown on the
// page and a cancel shows nothing. page is null when it went away while the dialog was open.
void after_offer(Page* page, const PathHandler& saved, const MaybePath& chosen) {
    if (saved) {
        saved(chosen);
    } else if (chosen && page) {
        snack(page, qs(i18n::t("data.exported", {{"path", *chosen}})));
    }
    if (page) page->request_repaint();
}

}  // namespace

void offer_export(Page* page, const fs::path& path, const std::string& format, const QString& title, bool open_after,
                  PathHandler saved) {
    QPointer<Page> at(page);
    // The page may be destroyed before this runs; the pointer is then null, nothing is offered and
    // saved is not called. Everything else is captured by value, as the caller's references may be
    // gone too.
    run_later(page, [at, path, format, title, open_after, saved] {
        if (!at) return;
        save_path_to_user(at, path, {title, {}, std::nullopt, format, open_after},
                          [at, saved](MaybePath chosen) { after_offer(at, saved, chosen); });
    });
}

void offer_exports_bundle(Page* page, const std::vector<fs::path>& paths, const std::string& bundle_name,
                          const QString& title, const std::string& format, PathHandler saved) {
    QPointer<Page> at(page);
    run_later(page, [at, paths, bundle_name, title, format, saved] {
        if (!at) return;
        // The guarded pointer is captured again, since the page can also go while the dialog is
        // open.
        save_bundle_to_user(at, paths, bundle_name, title, format,
                            [at, saved](MaybePath chosen) { after_offer(at, saved, chosen); });
    });
}

void offer_pdf_to_user(Page* page, const fs::path& path, const QString& title, bool open_after, PathHandler done) {
    if (!is_regular(path)) {
        log()->warn("offer_pdf_to_user: missing file {}", path.string());
        if (done) done(std::nullopt);
        return;
    }
    // open_after is passed as false because the handler below opens the file itself and so learns
    // whether an opener was found; passing it on would open the file twice.
    save_path_to_user(page, path, {tr_or(title, "documents.save_pdf"), {}, std::nullopt, "pdf", false},
                      [open_after, done](MaybePath chosen) {
                          if (chosen && open_after && !open_local_file(*chosen)) {
                              // Second try through the desktop services. A text that already has a
                              // scheme is taken as a URL, while a plain path is made a file URL,
                              // since QUrl would find no scheme in it.
                              const QString text = qs(*chosen);
                              const QUrl url = text.startsWith("content:") || text.startsWith("file:") ||
                                                       text.startsWith("http")
                                                   ? QUrl(text)
                                                   : QUrl::fromLocalFile(QFileInfo(text).absoluteFilePath());
                              if (!QDesktopServices::openUrl(url)) log()->warn("launch_url failed for {}", *chosen);
                          }
                          if (done) done(chosen);
                      });
}

}  // namespace tavrin::ui::components::files
