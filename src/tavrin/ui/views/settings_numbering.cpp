// The documents group: the page format of document PDFs, the mask and next number of every
// numbering series with a live example, and per kind whether posting moves stock and needs a
// cash shift. Read and saved off the loop through the document settings service.
#include "tavrin/ui/views/settings_groups.hpp"

#include "tavrin/i18n/i18n.hpp"
#include "tavrin/services/document_settings.hpp"
#include "tavrin/services/documents.hpp"
#include "tavrin/ui/components/form_input.hpp"
#include "tavrin/ui/components/error_text.hpp"
#include "tavrin/ui/components/layouts.hpp"
#include "tavrin/utils/text.hpp"

#include <QComboBox>
#include <QFrame>
#include <QLabel>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tavrin::ui::views::settings {

namespace {

using components::qs;
using components::ss;
using components::tr_key;
namespace ds = services::document_settings;

// A next number as typed: a whole number, at least 1; empty or no whole number counts as 1.
std::int64_t next_number_from(const QString& text) {
    bool ok = false;
    // Spaces around the number are ignored, so " 42 " gives 42. "12a", or a value too large for 64
    // bits, clears ok and gives 1, while "0" and "-5" parse but are lifted to 1.
    const qlonglong value = text.trimmed().toLongLong(&ok);
    return ok ? std::max<qlonglong>(1, value) : 1;
}

// What a mask saves as: trimmed, the series' default when empty.
std::string effective_mask(const std::string& code, const QString& text) {
    std::string mask = utils::text::trimmed(ss(text));
    // paint() fills stored_mask with the same default when a series has no prefix, so an empty
    // field for such a series compares equal in apply() and produces no edit.
    return mask.empty() ? ds::default_prefix(code) : mask;
}

}  // namespace

// ctx.state is dereferenced here, so it must be set before the page is created.
NumberingPage::NumberingPage(const SettingsContext& ctx)
    : SettingsPage(ctx.page, *ctx.state, ctx.screen), ctx_(ctx) {
    setObjectName("settings.page.numbering");
}

// Builds the widgets with default values only; paint() puts the stored settings into them later.
// column_ has to exist first, because series_block() and policy_row() parent their widgets to it.
QWidget* NumberingPage::build_group() {
    column_ = group_column(ctx_.screen, "settings.documents");
    QVBoxLayout* col = column_layout(column_);
    col->addWidget(help_text("settings.documents_help", column_));

    col->addWidget(components::role_label(tr_key("settings.documents_page_format"), components::LabelRole::caption,
                                          "settings.documents.page_format.label", column_));
    format_ = new QComboBox(column_);
    format_->setObjectName("settings.documents.page_format");
    // The visible text and the item data are separate: paint() finds the entry by its data and
    // apply() saves the data, so the caption can change without touching stored values.
    format_->addItem("A4", qs(ds::PAGE_FORMAT_A4));
    format_->addItem("A5", qs(ds::PAGE_FORMAT_A5));
    format_->setFixedWidth(200);
    format_->setMinimumHeight(36);
    col->addWidget(format_);

    col->addWidget(components::role_label(tr_key("settings.documents_masks"), components::LabelRole::strong,
                                          "settings.documents.masks_title", column_));
    col->addWidget(help_text("settings.documents_masks_help", column_));
    // Each series_block() call appends one entry to rows_, so this loop fixes both the order on
    // screen and the indexes that the preview handlers keep.
    rows_.reserve(ds::MASK_DOC_TYPES.size());
    for (std::string_view code : ds::MASK_DOC_TYPES) col->addWidget(series_block(code));

    auto* divider = new QFrame(column_);
    divider->setFrameShape(QFrame::HLine);
    components::set_role(divider, "row");
    col->addWidget(divider);

    // Must come before the loop, since policy_row() takes the initial state of its switches from
    // policy_.
    policy_ = ds::DEFAULT_TYPE_POLICY;
    for (std::string_view kind : ds::ALL_DOC_TYPES) col->addWidget(policy_row(std::string(kind)));

    auto* save = components::button(tr_key("common.save"), "settings.documents.save", components::ButtonRole::outlined,
                                    components::ButtonSize::medium, "save");
    components::mark_form_save(save);  // Ctrl+S, as on every form
    col->addWidget(save, 0, Qt::AlignLeft);
    // column_ is the context object, so Qt drops the connection once the column is destroyed and
    // the handler can't run for a form that is gone.
    QObject::connect(save, &QPushButton::clicked, column_, components::guarded(column_, [this] { apply(); }));
    return column_;
}

QWidget* NumberingPage::series_block(std::string_view series) {
    SeriesRow row;
    row.code = std::string(series);
    // The mask field starts empty, which effective_mask() reads as this same default. Until the
    // first read arrives, an untouched mask therefore counts as unchanged.
    row.stored_mask = ds::default_prefix(row.code);

    auto* block = new QWidget(column_);
    block->setObjectName(qs("settings.documents.series." + row.code));
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* line = new QWidget(block);
    auto* flow = new components::FlowLayout(line, 8, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    QLabel* code = components::role_label(qs(row.code), components::LabelRole::strong, {}, line);
    code->setFixedWidth(56);
    flow->addWidget(code);

    const std::string key = "settings.mask_" + utils::text::to_lower_ascii(row.code);
    QString label = tr_key(key);
    // A lookup that yields nothing, or just echoes the key, counts as a missing translation, and
    // the series code itself becomes the label.
    if (label.isEmpty() || label == qs(key)) label = qs(row.code);
    Field mask = labelled_field(label, {}, qs("settings.documents.mask." + row.code), qs(row.code + "-####"), 180);
    Field next = labelled_field(tr_key("settings.documents_next_number_label"), QString::number(row.stored_next),
                                qs("settings.documents.next." + row.code), "1", 110);
    // This is only a hint to on-screen keyboards. Letters can still be typed or pasted, which is
    // why next_number_from() has to cope with any text.
    next.edit->setInputMethodHints(Qt::ImhDigitsOnly);
    flow->addWidget(mask.box);
    flow->addWidget(next.box);
    layout->addWidget(line);
    row.mask = mask.edit;
    row.next = next.edit;
    row.preview = components::role_label({}, components::LabelRole::hint, qs("settings.documents.preview." + row.code),
                                         block);
    layout->addWidget(row.preview);

    // The handlers below keep the position, not a reference to the element: rows_ is a vector, and
    // a later push_back that reallocates would leave a reference dangling. Entries must therefore
    // not be reordered or removed while the block lives.
    const std::size_t index = rows_.size();
    rows_.push_back(row);
    paint_preview(rows_[index]);
    // Every keystroke rebuilds the example of its series; nothing is stored yet.
    auto repaint = [this, index] { paint_preview(rows_[index]); };
    // textChanged also fires for setText() and clear(), so paint() and defaults() get their
    // previews redrawn through these connections and need no call of their own.
    QObject::connect(row.mask, &QLineEdit::textChanged, block, repaint);
    QObject::connect(row.next, &QLineEdit::textChanged, block, repaint);
    return block;
}

void NumberingPage::paint_preview(const SeriesRow& row) {
    const QString typed = row.mask->text();
    const std::string mask = typed.trimmed().isEmpty() ? row.code + "-" : ss(typed);
    // The number goes through the same parsing as in apply(), so an empty field or "0" shows an
    // example with 1, the number a save would use.
    const std::string example = services::documents::format_document_number(mask, next_number_from(row.next->text()));
    row.preview->setText(qs(i18n::t("settings.documents_mask_preview", {{"example", example}})));
}

QWidget* NumberingPage::policy_row(const std::string& kind) {
    auto* line = new QWidget(column_);
    line->setObjectName(qs("settings.documents.policy." + kind));
    auto* flow = new components::FlowLayout(line, 16, 4);
    flow->setContentsMargins(0, 0, 0, 0);
    QLabel* name = components::plain_label(tr_key("documents.type_" + kind), line);
    name->setFixedWidth(180);
    name->setMinimumHeight(32);
    flow->addWidget(name);
    // at() throws for a missing key, so count() is asked first; a kind without an entry shows the
    // values of a default TypePolicy.
    const ds::TypePolicy p = policy_.count(kind) ? policy_.at(kind) : ds::TypePolicy{};
    SwitchRow stock = labelled_switch(tr_key("settings.documents_deduct_stock"), p.deduct_stock,
                                      qs("settings.documents.deduct." + kind));
    SwitchRow shift = labelled_switch(tr_key("settings.documents_require_shift"), p.require_shift,
                                      qs("settings.documents.shift." + kind));
    flow->addWidget(stock.box);
    flow->addWidget(shift.box);
    // Each switch writes straight into policy_, which apply() sends as it stands without reading
    // the switches. operator[] creates the entry when the kind had none, leaving its other flag at
    // the default.
    QObject::connect(stock.toggle, &QAbstractButton::toggled, line,
                     [this, kind](bool on) { policy_[kind].deduct_stock = on; });
    QObject::connect(shift.toggle, &QAbstractButton::toggled, line,
                     [this, kind](bool on) { policy_[kind].require_shift = on; });
    switches_[kind] = {stock.toggle, shift.toggle};
    return line;
}

void NumberingPage::read_and_paint() {
    // The organisation id is taken while the capture is made, so the reading function holds only a
    // number and doesn't touch the page's state. Without a user it is 0.
    read_then_paint<ds::Numbering>([org = state_.user ? state_.user->organization_id : 0] { return ds::read_numbering(org); },
                                   [this](ds::Numbering numbering) { paint(numbering); },
                                   [this](std::exception_ptr error) { message(components::error_text(error), true); });
}

void NumberingPage::paint(const ds::Numbering& numbering) {
    // findData() returns -1 for a format the box doesn't hold; max() turns that into 0, the A4
    // entry.
    format_->setCurrentIndex(std::max(0, format_->findData(qs(numbering.page_format))));
    for (const ds::NumberMask& m : numbering.masks) {
        // Entries are matched by code. A series the settings don't mention keeps its present text
        // and baseline, and an entry with an unknown code is ignored.
        for (SeriesRow& row : rows_) {
            if (row.code != m.doc_type) continue;
            row.stored_mask = m.prefix.empty() ? ds::default_prefix(m.doc_type) : m.prefix;
            // The baseline gets the same lower bound as typed numbers: a stored 0 is shown as 1
            // and compared as 1, so an untouched field doesn't become an edit.
            row.stored_next = std::max<std::int64_t>(1, m.next_number);
            row.mask->setText(qs(m.prefix));
            row.next->setText(QString::number(row.stored_next));
        }
    }
    policy_ = numbering.policy;
    paint_policy();
}

void NumberingPage::paint_policy() {
    // The switches tell policy_ of their change; it is what they show already.
    const ds::TypePolicyMap shown = policy_;
    for (const auto& [kind, toggles] : switches_) {
        const ds::TypePolicy p = shown.count(kind) ? shown.at(kind) : ds::TypePolicy{};
        toggles.first->setChecked(p.deduct_stock);
        toggles.second->setChecked(p.require_shift);
    }
    policy_ = shown;
}

void NumberingPage::defaults() {
    format_->setCurrentIndex(std::max(0, format_->findData(qs(ds::PAGE_FORMAT_A4))));
    // An empty mask stands for the default prefix, so a later save replaces a custom mask with it.
    // The next numbers are left alone, and nothing is stored until apply() runs.
    for (SeriesRow& row : rows_) row.mask->clear();
    policy_ = ds::DEFAULT_TYPE_POLICY;
    paint_policy();
}

void NumberingPage::apply() {
    // The save below copies *state_.user, so there has to be a user.
    if (!state_.user) return;
    // Only what changed since the screen read it (or since the last save) is written: a
    // counter that another till moved on meanwhile is left where it is.
    std::vector<ds::SeriesEdit> edits;
    for (const SeriesRow& row : rows_) {
        ds::SeriesEdit edit{row.code, std::nullopt, std::nullopt};
        const std::string mask = effective_mask(row.code, row.mask->text());
        const std::int64_t next = next_number_from(row.next->text());
        if (mask != row.stored_mask) edit.prefix = mask;
        // With 120 read and 120 still in the field no number is sent; typing 200 sends 200. Mask
        // and number are compared separately, so changing one doesn't write the other.
        if (next != row.stored_next) edit.next_number = next;
        if (edit.prefix || edit.next_number) edits.push_back(std::move(edit));
    }
    // With no entry selected currentData() is empty, and A4 is saved.
    const std::string format = format_->currentData().toString().isEmpty() ? std::string(ds::PAGE_FORMAT_A4)
                                                                            : ss(format_->currentData().toString());
    // The refusals name their series in their own texts: the save answers its failure itself,
    // and a refused save leaves the form as typed.
    read_then_paint<bool>(
        [user = *state_.user, format, policy = policy_, edits] {
            ds::save_numbering(user, format, policy, edits);
            return true;
        },
        [this](bool) {
            // The baselines are not updated here: stored_mask and stored_next take new values only
            // when paint() receives freshly read settings.
            message(tr_key("common.saved"));
            refresh();
        },
        [this](std::exception_ptr error) { refused(error); });
}

void NumberingPage::refused(const std::exception_ptr& error) {
    log_failure("documents settings save failed", error);
    try {
        // Rethrowing is the way to sort an exception_ptr by type. The pointer must not be null, as
        // rethrow_exception() requires a real exception.
        std::rethrow_exception(error);
    } catch (const tavrin::Error& e) {
        if (e.code() == ds::ERR_NEXT_NUMBER_ISSUED) {
            const std::string& detail = e.detail();
            // The detail is split at its first colon: "AB:57" gives series AB and issued 57.
            // Without a colon, substr(0, npos) takes the whole text as the series and the issued
            // number stays empty.
            const auto colon = detail.find(':');
            message(qs(i18n::t("settings.documents_next_number_issued",
                               {{"series", detail.substr(0, colon)},
                                {"issued", colon == std::string::npos ? std::string() : detail.substr(colon + 1)}})),
                    true);
        } else if (e.code() == ds::ERR_INVALID_MASK) {
            message(qs(i18n::t("settings.documents_invalid_mask", {{"series", e.detail()}})), true);
        } else {
            message(tr_key("common.error"), true);
        }
    } catch (...) {
        message(components::error_text(error), true);
    }
}

QWidget* build_documents_group(const SettingsContext& ctx) { return build_alone<NumberingPage>(ctx); }

}  // namespace tavrin::ui::views::settings
