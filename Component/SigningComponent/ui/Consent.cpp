// KestovaSigningConsent: the dialog in which the user allows or refuses what a web page asks
// of the signing component. A program of its own, so the toolkit never runs inside the service.
//
// Standard input: one request (ConsentRequest.h), read whole; a malformed one ends the program
// with kExitBadRequest before anything is shown. The exit code is the answer; for the file
// chooser the chosen path is written on standard output.
//
// Every text a page chose is drawn through consent::visibleLine and as plain text, never as
// markup. No keystroke meant for another window answers: a button that acts stays insensitive
// until the dialog has had the focus for one continuous second (again after every loss of
// focus), and the refusing button is the default, so Enter refuses.
//
// Environment: VELANTO_CONSENT_TIMEOUT (seconds, default 120) after which an unanswered dialog
// is a refusal; VELANTO_CONSENT_DELAY_MS lengthens the one-second delay (tests); with
// VELANTO_CONSENT_TRACE=1 the program writes on standard error what its widgets show and when
// its buttons become usable, read back from the widgets (tests).
#include "Component/SigningComponent/ConsentRequest.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using consent::Kind;
using consent::Language;
using consent::Request;

// ---- Texts: one row per text, in Traditional Chinese, English, Japanese, Simplified Chinese.
// Placeholders in braces; an underscore marks a button's mnemonic, the same letter in every
// language. ----
enum Text {
    // The order here must match the rows of kTexts one for one. kTextCount, the last entry, gives
    // the row count and also serves kindTexts as the mark for "no such text".
    kUnknownPage,
    kPageAsks,
    kUnknownPageAsks,
    kFileSaveTitle,
    kFileOpenTitle,
    kReplaceTitle,
    kGrantQuestion,
    kGrantExplanation,
    kAllowOnce,
    kAlways,
    kDontAllow,
    kCancel,
    kClose,
    kSignQuestion,
    kSignButton,
    kCertificate,
    kWhatIsSigned,
    kTextData,
    kBinaryData,
    kBytes,
    kLines,
    kBinaryNote,
    kTooLongNote,
    kScrollNote,
    kScrollNoteOneLine,
    kBatchQuestion,
    kBatchDetail,
    kBatchButton,
    kAnyCertificate,
    kAddQuestion,
    kAddDetail,
    kAddButton,
    kDeleteQuestion,
    kDeleteDetail,
    kDeleteButton,
    kExportQuestion,
    kExportDetail,
    kExportButton,
    kGenerateQuestion,
    kGenerateDetail,
    kRequestedSubject,
    kGenerateButton,
    kPickQuestion,
    kPickButton,
    kNoChoices,
    kCertificateDetails,
    kSubject,
    kIssuer,
    kNotBefore,
    kNotAfter,
    kSerial,
    kSha256,
    kSha1,
    kMessageFrom,
    kTitleGiven,
    kFileSaveAsks,
    kFileOpenAsks,
    kSaveButton,
    kOpenButton,
    kAllFiles,
    kCannotUse,
    kReplaceQuestion,
    kReplaceButton,
    kTextCount
};

// The columns follow languageColumn: Traditional Chinese, English, Japanese, Simplified Chinese. A
// new text needs both an enum entry and a row at the same position.
const char* const kTexts[kTextCount][4] = {
    // kUnknownPage
    {"位址不明的網頁", "a page of unknown address", "アドレス不明のページ", "地址不明的网页"},
    // kPageAsks
    {"網頁 {origin} 提出要求：", "The page {origin} asks:", "ページ {origin} からの要求：",
     "网页 {origin} 提出请求："},
    // kUnknownPageAsks
    {"位址不明的網頁提出要求：", "A page of unknown address asks:", "アドレス不明のページからの要求：",
     "地址不明的网页提出请求："},
    // kFileSaveTitle
    {"KestovaQvCAPIVelanto — {origin} — 選擇要儲存的檔案",
     "KestovaQvCAPIVelanto — {origin} — choose a file to save",
     "KestovaQvCAPIVelanto — {origin} — 保存するファイルを選択",
     "KestovaQvCAPIVelanto — {origin} — 选择要保存的文件"},
    // kFileOpenTitle
    {"KestovaQvCAPIVelanto — {origin} — 選擇要開啟的檔案",
     "KestovaQvCAPIVelanto — {origin} — choose a file to open",
     "KestovaQvCAPIVelanto — {origin} — 開くファイルを選択",
     "KestovaQvCAPIVelanto — {origin} — 选择要打开的文件"},
    // kReplaceTitle
    {"KestovaQvCAPIVelanto — {origin} — 取代檔案？", "KestovaQvCAPIVelanto — {origin} — replace the file?",
     "KestovaQvCAPIVelanto — {origin} — ファイルを置き換えますか？",
     "KestovaQvCAPIVelanto — {origin} — 替换文件？"},
    // kGrantQuestion
    {"允許{origin}查看並使用您的憑證嗎？", "Allow {origin} to see and use your certificates?",
     "{origin}に証明書の参照と使用を許可しますか？", "允许{origin}查看并使用您的证书吗？"},
    // kGrantExplanation
    {"之後該網頁可以列出您的憑證，並要求您用它們簽署；每次簽署仍需您的同意。",
     "The page can then list your certificates and ask you to sign with them; each signature "
     "still needs your consent.",
     "許可すると、このページは証明書の一覧を取得し、署名を求めることができます。署名のたびに"
     "あなたの同意が必要です。",
     "之后该网页可以列出您的证书，并请求您用它们签名；每次签名仍需您的同意。"},
    // kAllowOnce
    {"僅允許這次(_O)", "Allow _once", "今回のみ許可(_O)", "仅允许这次(_O)"},
    // kAlways
    {"此網站一律允許(_A)", "_Always for this site", "このサイトに常に許可(_A)", "此网站始终允许(_A)"},
    // kDontAllow
    {"不允許(_D)", "_Don't allow", "許可しない(_D)", "不允许(_D)"},
    // kCancel
    {"取消(_C)", "_Cancel", "キャンセル(_C)", "取消(_C)"},
    // kClose
    {"關閉(_C)", "_Close", "閉じる(_C)", "关闭(_C)"},
    // kSignQuestion
    {"要用您的憑證簽署嗎？", "Sign with your certificate?", "あなたの証明書で署名しますか？",
     "要用您的证书签名吗？"},
    // kSignButton
    {"簽署(_S)", "_Sign", "署名(_S)", "签名(_S)"},
    // kCertificate
    {"憑證：", "Certificate:", "証明書：", "证书："},
    // kWhatIsSigned
    {"簽署的內容(_W)：", "_What is signed:", "署名する内容(_W)：", "签名的内容(_W)："},
    // kTextData
    {"文字，{bytes}，{lines}，SHA-256 {hash}", "Text, {bytes}, {lines}, SHA-256 {hash}",
     "テキスト、{bytes}、{lines}、SHA-256 {hash}", "文本，{bytes}，{lines}，SHA-256 {hash}"},
    // kBinaryData
    {"二進位資料，{bytes}，SHA-256 {hash}", "Binary data, {bytes}, SHA-256 {hash}",
     "バイナリデータ、{bytes}、SHA-256 {hash}", "二进制数据，{bytes}，SHA-256 {hash}"},
    // kBytes (English: the plural; one byte is written apart)
    {"{n} 位元組", "{n} bytes", "{n} バイト", "{n} 字节"},
    // kLines
    {"{n} 行", "{n} lines", "{n} 行", "{n} 行"},
    // kBinaryNote
    {"它不是純文字，因此不顯示。請將大小與 SHA-256 和網頁所說要簽署的內容核對。",
     "It is not shown, as it is not plain text. Compare its size and SHA-256 with what the page "
     "says it signs.",
     "プレーンテキストではないため表示しません。サイズと SHA-256 を、ページが署名すると言っている"
     "内容と照合してください。",
     "它不是纯文本，因此不显示。请将大小和 SHA-256 与网页所说要签名的内容核对。"},
    // kTooLongNote
    {"文字太長，無法在此顯示。請將大小與 SHA-256 和網頁所說要簽署的內容核對。",
     "The text is too long to show here. Compare its size and SHA-256 with what the page says it "
     "signs.",
     "テキストが長すぎるため、ここには表示できません。サイズと SHA-256 を、ページが署名すると"
     "言っている内容と照合してください。",
     "文本太长，无法在此显示。请将大小和 SHA-256 与网页所说要签名的内容核对。"},
    // kScrollNote
    {"請捲動閱讀全部 {n} 行；捲動到最後才能簽署。",
     "Scroll to read all {n} lines; you can sign once you have reached the end.",
     "全 {n} 行をスクロールして読んでください。最後まで読むと署名できます。",
     "请滚动阅读全部 {n} 行；滚动到最后才能签名。"},
    // kScrollNoteOneLine
    {"請捲動閱讀全文；捲動到最後才能簽署。",
     "Scroll to read all of it; you can sign once you have reached the end.",
     "全体をスクロールして読んでください。最後まで読むと署名できます。",
     "请滚动阅读全文；滚动到最后才能签名。"},
    // kBatchQuestion
    {"要多次簽署而不每次詢問您嗎？", "Sign several times without asking you each time?",
     "毎回確認せずに複数回署名しますか？", "要多次签名而不每次询问您吗？"},
    // kBatchDetail
    {"在接下來 10 分鐘內最多簽署 100 次，直到網頁結束為止。",
     "At most 100 signatures within the next 10 minutes, until the page ends it.",
     "今後 10 分間に最大 100 回まで、ページが終了するまで署名します。",
     "在接下来 10 分钟内最多签名 100 次，直到网页结束为止。"},
    // kBatchButton
    {"簽署且不再詢問(_S)", "_Sign without asking", "確認せずに署名(_S)", "签名且不再询问(_S)"},
    // kAnyCertificate
    {"您憑證庫中的任何憑證", "any certificate of your store", "証明書ストア内のどの証明書でも",
     "您证书库中的任何证书"},
    // kAddQuestion
    {"要將憑證及其私密金鑰加入您的憑證庫嗎？",
     "Add a certificate and its private key to your certificate store?",
     "証明書とその秘密鍵を証明書ストアに追加しますか？", "要将证书及其私钥添加到您的证书库吗？"},
    // kAddDetail
    {"加入後，網頁可以要求您用它簽署；每次簽署都需要您的同意。",
     "Once added, pages can ask you to sign with it; each signature needs your consent.",
     "追加すると、ページはこの証明書での署名を求めることができます。署名のたびにあなたの同意が"
     "必要です。",
     "添加后，网页可以请求您用它签名；每次签名都需要您的同意。"},
    // kAddButton
    {"加入(_A)", "_Add", "追加(_A)", "添加(_A)"},
    // kDeleteQuestion
    {"要從您的憑證庫刪除憑證及其金鑰嗎？", "Delete a certificate and its key from your certificate store?",
     "証明書とその鍵を証明書ストアから削除しますか？", "要从您的证书库删除证书及其密钥吗？"},
    // kDeleteDetail
    {"此動作無法復原。", "This cannot be undone.", "この操作は元に戻せません。", "此操作无法撤消。"},
    // kDeleteButton
    {"刪除(_D)", "_Delete", "削除(_D)", "删除(_D)"},
    // kExportQuestion
    {"要將憑證及其私密金鑰從您的憑證庫複製到檔案嗎？",
     "Copy a certificate and its private key out of your certificate store into a file?",
     "証明書とその秘密鍵を証明書ストアからファイルにコピーしますか？",
     "要将证书及其私钥从您的证书库复制到文件吗？"},
    // kExportDetail
    {"檔案以網頁提供的密碼保護。", "The file is protected by the password the page gave.",
     "ファイルはページが指定したパスワードで保護されます。", "文件受网页提供的密码保护。"},
    // kExportButton
    {"匯出(_E)", "_Export", "エクスポート(_E)", "导出(_E)"},
    // kGenerateQuestion
    {"要在您的憑證庫中為憑證申請建立新的金鑰嗎？",
     "Create a new key in your certificate store for a certificate request?",
     "証明書要求のために、証明書ストアに新しい鍵を作成しますか？",
     "要在您的证书库中为证书申请创建新的密钥吗？"},
    // kGenerateDetail
    {"申請會交給網頁；金鑰留在這台電腦上。", "The request goes to the page; the key stays on this computer.",
     "要求はページに渡され、鍵はこのコンピューターに残ります。", "申请会交给网页；密钥留在这台电脑上。"},
    // kRequestedSubject
    {"申請的主體：", "Subject requested:", "要求されたサブジェクト：", "申请的主体："},
    // kGenerateButton
    {"產生金鑰(_G)", "_Generate key", "鍵を生成(_G)", "生成密钥(_G)"},
    // kPickQuestion
    {"請選擇要給此網頁使用的憑證：", "Choose the certificate this page may use:",
     "このページに使わせる証明書を選んでください：", "请选择要给此网页使用的证书："},
    // kPickButton
    {"選取(_P)", "_Pick", "選択(_P)", "选取(_P)"},
    // kNoChoices
    {"沒有可選擇的憑證。", "There is no certificate to choose from.", "選べる証明書がありません。",
     "没有可选择的证书。"},
    // kCertificateDetails
    {"憑證詳細資料", "Certificate details", "証明書の詳細", "证书详细信息"},
    // kSubject
    {"主體", "Subject", "サブジェクト", "主体"},
    // kIssuer
    {"簽發者", "Issuer", "発行者", "颁发者"},
    // kNotBefore
    {"有效期自", "Valid from", "有効期間の開始", "有效期自"},
    // kNotAfter
    {"有效期至", "Valid until", "有効期間の終了", "有效期至"},
    // kSerial
    {"序號", "Serial number", "シリアル番号", "序列号"},
    // kSha256
    {"SHA-256 指紋", "SHA-256 fingerprint", "SHA-256 フィンガープリント", "SHA-256 指纹"},
    // kSha1
    {"SHA-1 指紋", "SHA-1 fingerprint", "SHA-1 フィンガープリント", "SHA-1 指纹"},
    // kMessageFrom
    {"來自{origin}的訊息：", "Message from {origin}:", "{origin}からのメッセージ：", "来自{origin}的消息："},
    // kTitleGiven
    {"網頁提供的標題：", "Title given by the page:", "ページが指定したタイトル：", "网页提供的标题："},
    // kFileSaveAsks
    {"網頁 {origin} 請您選擇要儲存的檔案；之後它可以寫入該檔案。",
     "The page {origin} asks you to choose a file to save into; it may then write that file.",
     "ページ {origin} が保存先のファイルを選ぶよう求めています。選んだファイルにはページが"
     "書き込めるようになります。",
     "网页 {origin} 请您选择要保存的文件；之后它可以写入该文件。"},
    // kFileOpenAsks
    {"網頁 {origin} 請您選擇要開啟的檔案；之後它可以讀取該檔案。",
     "The page {origin} asks you to choose a file to open; it may then read that file.",
     "ページ {origin} が開くファイルを選ぶよう求めています。選んだファイルはページが読めるように"
     "なります。",
     "网页 {origin} 请您选择要打开的文件；之后它可以读取该文件。"},
    // kSaveButton
    {"儲存(_S)", "_Save", "保存(_S)", "保存(_S)"},
    // kOpenButton
    {"開啟(_O)", "_Open", "開く(_O)", "打开(_O)"},
    // kAllFiles
    {"所有檔案", "All files", "すべてのファイル", "所有文件"},
    // kCannotUse
    {"無法使用這個檔案：{reason}", "This file cannot be used: {reason}", "このファイルは使えません：{reason}",
     "无法使用这个文件：{reason}"},
    // kReplaceQuestion
    {"已經有名為「{name}」的檔案。要取代它嗎？之後網頁可以寫入這個檔案。",
     "A file named “{name}” already exists. Replace it? The page may then write into it.",
     "「{name}」という名前のファイルは既にあります。置き換えますか？置き換えるとページがこの"
     "ファイルに書き込めるようになります。",
     "已经有名为“{name}”的文件。要替换它吗？之后网页可以写入这个文件。"},
    // kReplaceButton
    {"取代(_R)", "_Replace", "置き換え(_R)", "替换(_R)"},
};

// How much of a page's text one line shows.
constexpr std::size_t kOriginCharacters = 300;
// Character limits passed to consent::visibleLine for a page's single-line values and for its
// message; the origin has its own limit above.
constexpr std::size_t kLineCharacters = 400;
constexpr std::size_t kMessageCharacters = 600;

// Set from the request in main before any text is looked up.
Language gLanguage = Language::English;
// Set only by onTimeout. The dialogs read it after their run returns, so a time-out can be told
// apart from a refusal.
bool gTimedOut = false;
bool gTrace = false;
// The focus delay in milliseconds; main never sets it below 1000.
unsigned gDelayMs = 1000;
// The dialogs running now, outermost first: the time-out answers all of them.
std::vector<GtkDialog*> gRunning;

// A language outside the switch falls back to the English column.
int languageColumn() {
    switch (gLanguage) {
    case Language::TraditionalChinese: return 0;
    case Language::English: return 1;
    case Language::Japanese: return 2;
    case Language::SimplifiedChinese: return 3;
    }
    return 1;
}

std::string text(Text id) {
    return kTexts[id][languageColumn()];
}

// Replaces only the first occurrence, which is enough because each template holds each placeholder
// once. For example, "{n} lines" with "{n}" and "3" gives "3 lines".
std::string replaced(std::string in, const std::string& placeholder, const std::string& value) {
    const std::size_t at = in.find(placeholder);
    if (at != std::string::npos) in.replace(at, placeholder.size(), value);
    return in;
}

// Needed wherever a text goes through gtk_label_set_markup, so that a page's "<" or "&" is shown
// rather than read as markup.
std::string escaped(const std::string& plain) {
    gchar* out = g_markup_escape_text(plain.c_str(), -1);
    std::string result(out);
    g_free(out);
    return result;
}

// ---- Tracing for the tests: what the widgets hold, read back from them ----
void trace(const std::string& line) {
    // Backslashes are doubled before newlines become "\n", so a test can tell a real line break
    // from a literal backslash-n and each trace stays one line.
    if (!gTrace) return;
    std::string out;
    for (char c : line) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    std::fprintf(stderr, "consent: %s\n", out.c_str());
    std::fflush(stderr);
}

// Hidden widgets are skipped, so a note kept hidden by no_show_all appears in the trace only once
// it is shown. Buttons and labels end the descent. gtk_container_forall also reaches internal
// children such as a dialog's action area.
void traceWidgets(GtkWidget* widget) {
    if (!gtk_widget_get_visible(widget)) return;
    if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget))) {
        trace(std::string("button: ") + gtk_button_get_label(GTK_BUTTON(widget)) +
              (gtk_widget_get_sensitive(widget) ? "" : " (insensitive)"));
        return;
    }
    if (GTK_IS_LABEL(widget)) {
        const char* shown = gtk_label_get_text(GTK_LABEL(widget));
        if (shown && *shown) trace(std::string("label: ") + shown);
        return;
    }
    if (GTK_IS_TEXT_VIEW(widget)) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
        GtkTextIter begin, end;
        gtk_text_buffer_get_bounds(buffer, &begin, &end);
        gchar* all = gtk_text_buffer_get_text(buffer, &begin, &end, TRUE);
        trace(std::string("view: ") + all);
        g_free(all);
        return;
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget), [](GtkWidget* child, gpointer) { traceWidgets(child); }, nullptr);
}

void traceWindow(GtkWidget* window) {
    if (!gTrace) return;
    trace(std::string("title: ") + gtk_window_get_title(GTK_WINDOW(window)));
    traceWidgets(window);
    trace("end of widgets");
}

// ---- The one-second guard ----
// The buttons that act are usable only while the window has had the focus for the delay without
// a break, and the content asks nothing more of the user (the whole text seen, a choice there).
class Guard {
  public:
    // The window and the buttons are referenced so that they outlive any late signal while the
    // Guard exists. Each button starts insensitive, and ready_ starts true until a caller says the
    // content still needs reading.
    Guard(GtkWidget* window, std::vector<GtkWidget*> acting) : window_(window), acting_(std::move(acting)) {
        g_object_ref(window_);
        for (GtkWidget* button : acting_) {
            g_object_ref(button);
            gtk_widget_set_sensitive(button, FALSE);
            // GTK itself makes a file chooser's button sensitive when a file is selected.
            g_signal_connect(button, "notify::sensitive", G_CALLBACK(onSensitive), this);
        }
        g_signal_connect(window, "notify::is-active", G_CALLBACK(onActive), this);
    }
    // Disconnects first, so that no handler can fire with this Guard after the references are
    // dropped.
    ~Guard() {
        detach();
        for (GtkWidget* button : acting_)
            g_object_unref(button);
        g_object_unref(window_);
    }
    // Before the window goes: its last loss of focus is no news.
    void detach() {
        if (timer_) g_source_remove(timer_);
        timer_ = 0;
        for (GtkWidget* button : acting_)
            g_signal_handlers_disconnect_by_data(button, this);
        g_signal_handlers_disconnect_by_data(window_, this);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Both conditions are needed: armed_ means the focus was held for the whole delay, and ready_
    // means the content asks nothing more.
    bool allows() const { return armed_ && ready_; }
    bool acts(GtkWidget* button) const {
        return std::find(acting_.begin(), acting_.end(), button) != acting_.end();
    }
    // Unchanged values return early, so the scroll handler can call this on every scroll without
    // repeating traces or updates.
    void setReady(bool ready) {
        if (ready == ready_) return;
        ready_ = ready;
        trace(ready ? "content: seen" : "content: not yet seen");
        update();
    }

  private:
    // On gaining focus, one timer is started unless one is running or the guard is already armed.
    // On losing focus, the timer is dropped and the guard disarmed. For example, focus at 0 s and
    // lost at 0.6 s arms nothing; regained at 0.8 s, the guard arms at 1.8 s.
    static void onActive(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<Guard*>(data);
        if (gtk_window_is_active(GTK_WINDOW(self->window_))) {
            if (!self->timer_ && !self->armed_) {
                trace("focus: in");
                self->timer_ = g_timeout_add(gDelayMs, onDelayed, self);
            }
        } else {
            if (self->timer_) g_source_remove(self->timer_);
            self->timer_ = 0;
            trace("focus: out");
            if (self->armed_) {
                self->armed_ = false;
                trace("disarmed");
                self->update();
            }
        }
    }
    // Clears timer_ before arming so that a later regain of focus can start a new timer. The
    // source is one-shot.
    static gboolean onDelayed(gpointer data) {
        auto* self = static_cast<Guard*>(data);
        self->timer_ = 0;
        self->armed_ = true;
        trace("armed");
        self->update();
        return G_SOURCE_REMOVE;
    }
    // Our own update also triggers this notify. Setting FALSE again is then skipped because the
    // button is already insensitive, so there is no loop. While the guard allows, GTK's own
    // changes stand.
    static void onSensitive(GObject* button, GParamSpec*, gpointer data) {
        auto* self = static_cast<Guard*>(data);
        if (!self->allows() && gtk_widget_get_sensitive(GTK_WIDGET(button)))
            gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
    }
    // Every acting button gets the same sensitivity, whatever GTK set before.
    void update() {
        for (GtkWidget* button : acting_)
            gtk_widget_set_sensitive(button, allows());
        trace(allows() ? "buttons: usable" : "buttons: waiting");
    }

    GtkWidget* window_;
    std::vector<GtkWidget*> acting_;
    // Id of the pending delay source, or 0 when none runs.
    guint timer_ = 0;
    bool armed_ = false;
    bool ready_ = true;
};

// An answer from a button that acts counts only while the guard allows it, whatever emitted it.
void onResponse(GtkDialog* dialog, gint response, gpointer data) {
    const Guard* guard = static_cast<const Guard*>(data);
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
    if (button && guard->acts(button) && !guard->allows()) {
        trace("answer ignored: not yet usable");
        g_signal_stop_emission_by_name(dialog, "response");
    }
}

// Answers the innermost dialog first, such as a replace question over the chooser, then the ones
// under it. GTK_RESPONSE_DELETE_EVENT has no button, so onResponse never holds it. The callers
// check gTimedOut rather than the response.
gboolean onTimeout(gpointer) {
    gTimedOut = true;
    trace("timed out");
    for (auto it = gRunning.rbegin(); it != gRunning.rend(); ++it)
        gtk_dialog_response(*it, GTK_RESPONSE_DELETE_EVENT);
    return G_SOURCE_REMOVE;
}

void onFocusMoved(GtkWindow*, GtkWidget* widget, gpointer) {
    if (gTrace) trace(std::string("keyboard focus: ") + (widget ? G_OBJECT_TYPE_NAME(widget) : "none"));
}

// Returns FALSE so that GTK's own handling of the map event goes on.
gboolean onMapped(GtkWidget* window, GdkEvent*, gpointer) {
    traceWindow(window);
    return FALSE;
}

// The stack holds the dialogs while they are run, so onTimeout can reach nested ones; each is
// popped when its run returns.
int run(GtkDialog* dialog) {
    gRunning.push_back(dialog);
    const int response = gtk_dialog_run(dialog);
    gRunning.pop_back();
    return response;
}

// ---- Building blocks ----
std::string originShown(const Request& request) {
    // An empty origin is shown as the translated "unknown address" phrase, never as an empty
    // string.
    return request.origin.empty() ? text(kUnknownPage)
                                  : consent::visibleLine(request.origin, kOriginCharacters, gLanguage);
}

// The origin inside a sentence: Chinese and Japanese set an address apart with spaces, and no
// spaces around "a page of unknown address".
std::string originInSentence(const Request& request) {
    // For example, Japanese "{origin}に…" becomes " X に…", and withOrigin then trims the leading
    // space. English and the unknown-page phrase get no padding spaces.
    if (request.origin.empty() || gLanguage == Language::English) return originShown(request);
    return " " + originShown(request) + " ";
}

std::string windowTitle(const Request& request) {
    return "KestovaQvCAPIVelanto — " + originShown(request);
}

// gtk_label_new never parses markup, so a page's text is shown exactly as given. 56 characters is
// the width asked for, and 64 the wrap limit.
GtkWidget* plainLabel(const std::string& shown) {
    GtkWidget* label = gtk_label_new(shown.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    // Wrapped at its least width, a label would make the window as tall as that needs.
    gtk_label_set_width_chars(GTK_LABEL(label), 56);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 64);
    // Spelled out in the user's order: an address or a name of a page never turns the line.
    gtk_widget_set_direction(label, GTK_TEXT_DIR_LTR);
    return label;
}

// The markup is used as given: a caller must pass any page text through escaped first.
GtkWidget* markupLabel(const std::string& markup) {
    GtkWidget* label = plainLabel("");
    gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
    return label;
}

// A page's text the user may want to copy (a subject, a hash), selectable by the mouse without
// ever taking the keyboard focus.
GtkWidget* selectableLabel(const std::string& shown) {
    GtkWidget* label = plainLabel(shown);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_widget_set_can_focus(label, FALSE);
    return label;
}

// The template's {origin} in bold, the rest plain; all of it escaped.
std::string withOrigin(Text id, const Request& request, bool bold) {
    const std::string templ = text(id);
    const std::size_t at = templ.find("{origin}");
    if (at == std::string::npos) return escaped(templ);
    if (bold) {
        return escaped(templ.substr(0, at)) + "<b>" + escaped(originShown(request)) + "</b>" +
               escaped(templ.substr(at + 8));
    }
    std::string sentence = templ.substr(0, at) + originInSentence(request) + templ.substr(at + 8);
    sentence.erase(0, sentence.find_first_not_of(' '));
    return escaped(sentence);
}

GtkWidget* originLine(const Request& request) {
    if (request.origin.empty()) return markupLabel("<b>" + escaped(text(kUnknownPageAsks)) + "</b>");
    return markupLabel(withOrigin(kPageAsks, request, true));
}

// The markup must already be escaped.
GtkWidget* heading(const std::string& markup) {
    return markupLabel("<span size='large' weight='bold'>" + markup + "</span>");
}

// The page's own words, framed and labelled as the page's.
GtkWidget* pageMessage(const Request& request) {
    GtkWidget* frame = gtk_frame_new(nullptr);
    GtkWidget* title = plainLabel(replaced(text(kMessageFrom), "{origin}", originInSentence(request)));
    gtk_frame_set_label_widget(GTK_FRAME(frame), title);
    GtkWidget* words = selectableLabel(consent::visibleLine(request.pageMessage, kMessageCharacters, gLanguage));
    g_object_set(words, "margin", 8, nullptr);
    gtk_container_add(GTK_CONTAINER(frame), words);
    return frame;
}

// A caption and a page's text under it.
void addField(GtkBox* box, Text caption, const std::string& value) {
    GtkWidget* pair = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_box_pack_start(GTK_BOX(pair), markupLabel("<b>" + escaped(text(caption)) + "</b>"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(pair), selectableLabel(value), FALSE, FALSE, 0);
    gtk_box_pack_start(box, pair, FALSE, FALSE, 0);
}

// Only English has a separate singular: 1 gives "1 byte", 2 gives "2 bytes". The other languages
// always use the template.
std::string countText(Text id, std::size_t n, const char* englishOne) {
    if (n == 1 && gLanguage == Language::English) return englishOne;
    return replaced(text(id), "{n}", std::to_string(n));
}

// ---- What is signed ----
// Whether the user has seen the end of the text: the allowing button waits for it when the view
// cannot show everything at once.
struct Reading {
    Guard* guard = nullptr;
    GtkWidget* note = nullptr;
    GtkAdjustment* adjustment = nullptr;
    double seenBottom = 0;
};

// Runs on "changed" too, which reports allocation and size changes, so an unscrolled view is
// judged correctly. With upper 1000 and page 160 the text scrolls, and a value of 840 gives a
// bottom of 1000, which is at least 999, so the content counts as seen.
void onScrolled(GtkAdjustment* adjustment, gpointer data) {
    auto* reading = static_cast<Reading*>(data);
    const double upper = gtk_adjustment_get_upper(adjustment);
    const double page = gtk_adjustment_get_page_size(adjustment);
    const double bottom = gtk_adjustment_get_value(adjustment) + page;
    reading->seenBottom = std::max(reading->seenBottom, bottom);
    // The page size is 0 before allocation: the note is left alone and the content is not yet
    // ready.
    const bool allocated = page > 0;
    // The one-unit slack on both tests absorbs rounding in the adjustment's values.
    const bool scrolls = upper > page + 1;
    if (allocated && gtk_widget_get_visible(reading->note) != scrolls) {
        gtk_widget_set_visible(reading->note, scrolls);
        if (scrolls) trace(std::string("label: ") + gtk_label_get_text(GTK_LABEL(reading->note)));
    }
    reading->guard->setReady(allocated && (!scrolls || reading->seenBottom >= upper - 1));
}

// Binary data, or text over consent::kMaxShownTextBytes, gets only its size, SHA-256 and a note.
// needsReading then stays false, and only the focus delay guards the button.
GtkWidget* signedData(const std::string& data, Reading& reading, bool& needsReading) {
    const consent::DataDescription d = consent::describeData(data);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* caption = gtk_label_new_with_mnemonic(text(kWhatIsSigned).c_str());
    gtk_label_set_xalign(GTK_LABEL(caption), 0);
    gtk_box_pack_start(GTK_BOX(box), caption, FALSE, FALSE, 0);
    const std::string bytes = countText(kBytes, d.bytes, "1 byte");
    std::string header = replaced(replaced(text(d.text ? kTextData : kBinaryData), "{bytes}", bytes), "{hash}", d.sha256);
    header = replaced(header, "{lines}", countText(kLines, d.lines, "1 line"));
    gtk_box_pack_start(GTK_BOX(box), selectableLabel(header), FALSE, FALSE, 0);
    needsReading = false;
    if (!d.text || d.bytes > consent::kMaxShownTextBytes) {
        gtk_box_pack_start(GTK_BOX(box), plainLabel(text(d.text ? kTooLongNote : kBinaryNote)), FALSE, FALSE, 0);
        return box;
    }
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 4);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), 4);
    gtk_widget_set_direction(view, GTK_TEXT_DIR_LTR);
    // The explicit length passes the data whole rather than stopping at a zero byte.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), data.data(),
                             static_cast<gint>(data.size()));
    // The caption's mnemonic moves the keyboard focus into the view for reading by keys.
    gtk_label_set_mnemonic_widget(GTK_LABEL(caption), view);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroll), 160);
    gtk_container_add(GTK_CONTAINER(scroll), view);
    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
    const std::string note =
        d.lines == 1 ? text(kScrollNoteOneLine) : replaced(text(kScrollNote), "{n}", std::to_string(d.lines));
    reading.note = markupLabel("<b>" + escaped(note) + "</b>");
    // Kept out of gtk_widget_show_all so that it stays hidden until onScrolled finds the text
    // longer than the view.
    gtk_widget_set_no_show_all(reading.note, TRUE);
    gtk_box_pack_start(GTK_BOX(box), reading.note, FALSE, FALSE, 0);
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
    reading.adjustment = adjustment;
    // "changed" covers allocation and size changes, and "value-changed" covers the user's
    // scrolling.
    g_signal_connect(adjustment, "changed", G_CALLBACK(onScrolled), &reading);
    g_signal_connect(adjustment, "value-changed", G_CALLBACK(onScrolled), &reading);
    needsReading = true;
    return box;
}

// ---- The question dialogs ----
struct Kinds {
    Text question, detail, button;
};

// Grant and any other kind fall through to the grant texts. File never reaches ask because main
// sends it to chooseFile.
Kinds kindTexts(Kind kind) {
    switch (kind) {
    case Kind::Sign: return {kSignQuestion, kTextCount, kSignButton};
    case Kind::SignBatch: return {kBatchQuestion, kBatchDetail, kBatchButton};
    case Kind::Add: return {kAddQuestion, kAddDetail, kAddButton};
    case Kind::Delete: return {kDeleteQuestion, kDeleteDetail, kDeleteButton};
    case Kind::Export: return {kExportQuestion, kExportDetail, kExportButton};
    case Kind::Generate: return {kGenerateQuestion, kGenerateDetail, kGenerateButton};
    case Kind::Pick: return {kPickQuestion, kTextCount, kPickButton};
    case Kind::ShowCertificate: return {kCertificateDetails, kTextCount, kTextCount};
    case Kind::Grant:
    case Kind::File: break;
    }
    return {kGrantQuestion, kGrantExplanation, kAllowOnce};
}

// Known field names get translated captions. Any other name is shown as the page gave it, cut to
// 40 characters. Rows follow the request's order.
GtkWidget* certificateFields(const Request& request) {
    static const struct {
        const char* name;
        Text caption;
    } kKnown[] = {{"subject", kSubject}, {"issuer", kIssuer}, {"notBefore", kNotBefore}, {"notAfter", kNotAfter},
                  {"serial", kSerial},   {"sha256", kSha256}, {"sha1", kSha1}};
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    int row = 0;
    for (const auto& field : request.fields) {
        std::string caption = consent::visibleLine(field.first, 40, gLanguage);
        for (const auto& known : kKnown)
            if (field.first == known.name) caption = text(known.caption);
        GtkWidget* name = markupLabel("<b>" + escaped(caption) + "</b>");
        gtk_label_set_yalign(GTK_LABEL(name), 0);
        GtkWidget* value = selectableLabel(consent::visibleLine(field.second, kLineCharacters, gLanguage));
        gtk_widget_set_hexpand(value, TRUE);
        gtk_grid_attach(GTK_GRID(grid), name, 0, row, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), value, 1, row, 1, 1);
        ++row;
    }
    return grid;
}

// GTK's predefined responses are negative, so a response of 100 or more can only come from an
// added button or a picked row. Subtracting 100 recovers the exit code.
constexpr int kResponseActs = 100; // + the exit code a button answers

// Builds the question, adds the buttons with the refusing one as default, guards the acting
// buttons, runs the dialog, and turns its response into an exit code. The guard, the reading state
// and the dialog are all torn down before the return.
int ask(const Request& request) {
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), windowTitle(request).c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(dialog), 560, -1);
    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(box), 14);
    gtk_box_set_spacing(GTK_BOX(box), 10);
    GtkBox* content = GTK_BOX(box);

    const Kinds kinds = kindTexts(request.kind);
    gtk_box_pack_start(content, originLine(request), FALSE, FALSE, 0);
    if (request.kind == Kind::Grant) {
        gtk_box_pack_start(content, heading(withOrigin(kGrantQuestion, request, false)), FALSE, FALSE, 0);
    } else {
        gtk_box_pack_start(content, heading(escaped(text(kinds.question))), FALSE, FALSE, 0);
    }

    // Cut to one visible line and reused by the kinds that show a certificate or a subject.
    const std::string certificate = consent::visibleLine(request.certificate, kLineCharacters, gLanguage);
    Reading reading;
    bool needsReading = false;
    GtkWidget* list = nullptr;
    switch (request.kind) {
    case Kind::Grant:
        gtk_box_pack_start(content, plainLabel(text(kGrantExplanation)), FALSE, FALSE, 0);
        break;
    case Kind::Sign:
        addField(content, kCertificate, certificate);
        gtk_box_pack_start(content, signedData(request.data, reading, needsReading), TRUE, TRUE, 0);
        break;
    case Kind::SignBatch:
        addField(content, kCertificate, request.certificate.empty() ? text(kAnyCertificate) : certificate);
        gtk_box_pack_start(content, plainLabel(text(kinds.detail)), FALSE, FALSE, 0);
        break;
    case Kind::Add:
    case Kind::Delete:
    case Kind::Export:
        addField(content, kCertificate, certificate);
        gtk_box_pack_start(content, plainLabel(text(kinds.detail)), FALSE, FALSE, 0);
        break;
    case Kind::Generate:
        addField(content, kRequestedSubject, certificate);
        gtk_box_pack_start(content, plainLabel(text(kinds.detail)), FALSE, FALSE, 0);
        break;
    case Kind::Pick: {
        list = gtk_list_box_new();
        for (const std::string& choice : request.choices) {
            GtkWidget* row = plainLabel(consent::visibleLine(choice, kLineCharacters, gLanguage));
            g_object_set(row, "margin", 6, nullptr);
            gtk_list_box_insert(GTK_LIST_BOX(list), row, -1);
        }
        // The first row is preselected, so picking needs only the button. With no choices there is
        // no row and nothing is selected.
        gtk_list_box_select_row(GTK_LIST_BOX(list), gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), 0));
        GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
        gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
        gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), 320);
        gtk_container_add(GTK_CONTAINER(scroll), list);
        gtk_box_pack_start(content, scroll, TRUE, TRUE, 0);
        if (request.choices.empty()) gtk_box_pack_start(content, plainLabel(text(kNoChoices)), FALSE, FALSE, 0);
        break;
    }
    case Kind::ShowCertificate:
        gtk_box_pack_start(content, certificateFields(request), FALSE, FALSE, 0);
        break;
    case Kind::File: break;
    }
    if (!request.pageMessage.empty()) gtk_box_pack_start(content, pageMessage(request), FALSE, FALSE, 0);

    // The refusing button first: it is the default, so Enter refuses.
    std::vector<GtkWidget*> acting;
    GtkWidget* safe = nullptr;
    // With only a Close button there is nothing to guard. Close answers 100 plus kExitAllowed,
    // while closing the window counts as a refusal.
    if (request.kind == Kind::ShowCertificate) {
        safe = gtk_dialog_add_button(GTK_DIALOG(dialog), text(kClose).c_str(),
                                     kResponseActs + consent::kExitAllowed);
    } else if (request.kind == Kind::Grant) {
        // For a grant the refusing button is "Don't allow", while the two allowing buttons are
        // acting.
        safe = gtk_dialog_add_button(GTK_DIALOG(dialog), text(kDontAllow).c_str(), GTK_RESPONSE_CANCEL);
        // "Always" is remembered for an origin: a page without one gets no such button.
        if (!request.origin.empty())
            acting.push_back(gtk_dialog_add_button(GTK_DIALOG(dialog), text(kAlways).c_str(),
                                                   kResponseActs + consent::kExitAlways));
        acting.push_back(gtk_dialog_add_button(GTK_DIALOG(dialog), text(kAllowOnce).c_str(),
                                               kResponseActs + consent::kExitAllowed));
    } else {
        safe = gtk_dialog_add_button(GTK_DIALOG(dialog), text(kCancel).c_str(), GTK_RESPONSE_CANCEL);
        acting.push_back(gtk_dialog_add_button(GTK_DIALOG(dialog), text(kinds.button).c_str(),
                                               kResponseActs + consent::kExitAllowed));
    }
    // The default is set from the refusing button's own response, whichever button that is.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), gtk_dialog_get_response_for_widget(GTK_DIALOG(dialog), safe));

    // Built after the buttons exist so that they are insensitive before the dialog is shown.
    Guard guard(dialog, acting);
    reading.guard = &guard;
    // A text that must be read, or an empty choice list, keeps the buttons insensitive even after
    // the delay.
    if (needsReading) guard.setReady(false);
    if (request.kind == Kind::Pick && request.choices.empty()) guard.setReady(false);
    g_signal_connect(dialog, "response", G_CALLBACK(onResponse), &guard);
    if (list) {
        // A double click (or Enter on a row the user moved to) picks, once the guard allows.
        g_signal_connect(list, "row-activated", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow*, gpointer data) {
                             gtk_dialog_response(GTK_DIALOG(data), kResponseActs + consent::kExitAllowed);
                         }),
                         dialog);
    }
    g_signal_connect(dialog, "map-event", G_CALLBACK(onMapped), nullptr);
    g_signal_connect(dialog, "set-focus", G_CALLBACK(onFocusMoved), nullptr);

    gtk_widget_show_all(dialog);
    // The refusing button holds the keyboard focus, so a stray Space or Enter refuses rather than
    // allows.
    gtk_widget_grab_focus(safe);
    gtk_window_present(GTK_WINDOW(dialog));
    const int response = run(GTK_DIALOG(dialog));

    // Cancel, a closed window and anything below 100 stay a refusal; a time-out overrides every
    // response.
    int outcome = consent::kExitRefused;
    if (gTimedOut) {
        outcome = consent::kExitTimedOut;
    } else if (response >= kResponseActs) {
        outcome = response - kResponseActs;
        // For Pick the answer is kExitPicked plus the selected row's index, for example the third
        // row gives kExitPicked + 2. With no selection the answer is a refusal.
        if (request.kind == Kind::Pick) {
            GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(list));
            outcome = row ? consent::kExitPicked + gtk_list_box_row_get_index(row) : consent::kExitRefused;
        }
    }
    // The reading state lives on this stack frame, and the guard's handlers refer to it; both are
    // cut off before the dialog is destroyed.
    if (reading.adjustment) g_signal_handlers_disconnect_by_data(reading.adjustment, &reading);
    guard.detach();
    gtk_widget_destroy(dialog);
    return outcome;
}

// ---- The file chooser ----
struct Chooser {
    const Request* request;
    GtkWidget* dialog;
    GtkWidget* refusal;
    Guard* guard;
    gulong requested = 0; // our handler of the chooser widget's "response-requested"
};

// Drops the request until the guard allows. Otherwise it makes the accept button the default with
// no widget focused. It then runs GTK's own handler, which activates the default, once, with ours
// blocked so the emission does not come back here. Afterwards GTK's handler is blocked again,
// Cancel is the default again, and the earlier focus is restored if it still belongs to this
// window.
void onResponseRequested(GtkWidget* widget, gpointer data) {
    auto* chooser = static_cast<Chooser*>(data);
    if (!chooser->guard->allows()) return;
    GtkDialog* dialog = GTK_DIALOG(chooser->dialog);
    GtkWidget* accept = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_ACCEPT);
    GtkWidget* cancel = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_CANCEL);
    const guint requested = g_signal_lookup("response-requested", G_OBJECT_TYPE(widget));
    const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
    // GTK's own handler, which marks the answer as checked and activates the default widget,
    // or a focused button in its place: the accept button is the default, and nothing has the
    // focus, for that moment.
    GtkWindow* window = GTK_WINDOW(dialog);
    GtkWidget* focus = gtk_window_get_focus(window);
    // The reference keeps the focused widget alive while the focus is cleared.
    if (focus) g_object_ref(focus);
    gtk_window_set_focus(window, nullptr);
    gtk_widget_grab_default(accept);
    g_signal_handler_block(widget, chooser->requested);
    g_signal_handlers_unblock_matched(widget, match, requested, 0, nullptr, nullptr, dialog);
    g_signal_emit(widget, requested, 0);
    g_signal_handlers_block_matched(widget, match, requested, 0, nullptr, nullptr, dialog);
    g_signal_handler_unblock(widget, chooser->requested);
    gtk_widget_grab_default(cancel);
    if (focus) {
        if (gtk_widget_get_toplevel(focus) == GTK_WIDGET(window)) gtk_window_set_focus(window, focus);
        g_object_unref(focus);
    }
}

// The dialog stays open: chooseFile's loop runs it again with the reason shown.
void showRefusal(Chooser& chooser, const std::string& reason) {
    const std::string line = replaced(text(kCannotUse), "{reason}", reason);
    gtk_label_set_markup(GTK_LABEL(chooser.refusal), ("<b>" + escaped(line) + "</b>").c_str());
    gtk_widget_show(chooser.refusal);
    trace("refused: " + line);
}

// Our own question before a file is replaced: the refusing button is its default too, and the
// other waits for the same second.
bool confirmReplace(Chooser& chooser, const std::string& path) {
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), replaced(text(kReplaceTitle), "{origin}", originShown(*chooser.request)).c_str());
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(chooser.dialog));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(box), 14);
    gchar* base = g_path_get_basename(path.c_str());
    gtk_box_pack_start(GTK_BOX(box),
                       plainLabel(replaced(text(kReplaceQuestion), "{name}",
                                           consent::visibleLine(base, kLineCharacters, gLanguage))),
                       FALSE, FALSE, 0);
    g_free(base);
    GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), text(kCancel).c_str(), GTK_RESPONSE_CANCEL);
    GtkWidget* replace = gtk_dialog_add_button(GTK_DIALOG(dialog), text(kReplaceButton).c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // The replace button gets its own guard, so it waits for its own focus delay even if the
    // chooser was armed.
    Guard guard(dialog, {replace});
    g_signal_connect(dialog, "response", G_CALLBACK(onResponse), &guard);
    g_signal_connect(dialog, "map-event", G_CALLBACK(onMapped), nullptr);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(cancel);
    gtk_window_present(GTK_WINDOW(dialog));
    const bool replaceIt = run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT && !gTimedOut;
    guard.detach();
    gtk_widget_destroy(dialog);
    return replaceIt;
}

// The user's Documents folder, else Downloads (as the user's XDG folders name them, else by
// their usual names under the home), when it exists: never the home itself, never a hidden
// folder. Empty when there is none.
std::string startFolder() {
    namespace fs = std::filesystem;
    const std::string home = g_get_home_dir();
    std::vector<std::string> candidates;
    for (GUserDirectory which : {G_USER_DIRECTORY_DOCUMENTS, G_USER_DIRECTORY_DOWNLOAD})
        if (const char* dir = g_get_user_special_dir(which)) candidates.emplace_back(dir);
    candidates.push_back(home + "/Documents");
    candidates.push_back(home + "/Downloads");
    for (const std::string& folder : candidates) {
        std::error_code error;
        // The error_code overloads never throw; a failed test counts as false, so a missing
        // candidate is simply skipped.
        if (!fs::is_directory(folder, error) || fs::equivalent(folder, home, error)) continue;
        const consent::PathRefusal refusal = consent::chosenPathRefusal(folder);
        if (refusal == consent::PathRefusal::Folder || refusal == consent::PathRefusal::Link) return folder;
    }
    return std::string();
}

// Depth-first search that stops at the first file chooser widget found.
GtkWidget* findFileChooserWidget(GtkWidget* widget) {
    if (GTK_IS_FILE_CHOOSER_WIDGET(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* child = children; child && !found; child = child->next)
        found = findFileChooserWidget(GTK_WIDGET(child->data));
    g_list_free(children);
    return found;
}

// For example, "*.pdf; *.txt;" gives "*.pdf" and "*.txt". Empty pieces are dropped, and the "<="
// lets the piece after the last ";" be read. The page's filter comes first, with its name and
// patterns cut to visible lines. "All files" is always added after it.
void addFilters(GtkFileChooser* fileChooser, const Request& request) {
    std::vector<std::string> patterns;
    for (std::size_t at = 0; at <= request.patterns.size();) {
        std::size_t end = request.patterns.find(';', at);
        if (end == std::string::npos) end = request.patterns.size();
        std::string pattern = request.patterns.substr(at, end - at);
        pattern.erase(0, pattern.find_first_not_of(' '));
        // An all-blank piece is already empty here, and npos plus 1 wraps to 0, so erase leaves it
        // empty.
        pattern.erase(pattern.find_last_not_of(' ') + 1);
        if (!pattern.empty()) patterns.push_back(pattern);
        at = end + 1;
    }
    if (!patterns.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string name = request.filterName.empty()
                               ? std::string()
                               : consent::visibleLine(request.filterName, 80, gLanguage) + " ";
        gtk_file_filter_set_name(filter,
                                 (name + "(" + consent::visibleLine(request.patterns, 120, gLanguage) + ")").c_str());
        for (const std::string& pattern : patterns)
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(fileChooser, filter);
    }
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, text(kAllFiles).c_str());
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(fileChooser, all);
}

// Reads the folder, the name and the filters back from the chooser itself, so a test sees what GTK
// settled on rather than what was asked for.
void traceChooser(GtkWidget* dialog, GtkWidget* extra) {
    if (!gTrace) return;
    trace(std::string("title: ") + gtk_window_get_title(GTK_WINDOW(dialog)));
    traceWidgets(extra);
    GtkFileChooser* fileChooser = GTK_FILE_CHOOSER(dialog);
    gchar* folder = gtk_file_chooser_get_current_folder(fileChooser);
    trace(std::string("folder: ") + (folder ? folder : ""));
    g_free(folder);
    if (gtk_file_chooser_get_action(fileChooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gchar* name = gtk_file_chooser_get_current_name(fileChooser);
        trace(std::string("name: ") + (name ? name : ""));
        g_free(name);
    }
    GSList* filters = gtk_file_chooser_list_filters(fileChooser);
    for (GSList* f = filters; f; f = f->next)
        trace(std::string("filter: ") + gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    g_slist_free(filters);
    GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    traceWidgets(cancel);
    traceWidgets(accept);
    trace("end of widgets");
}

// Runs the chooser in a loop. A refused path shows its reason and asks again, and an existing file
// to be saved needs its own Replace. Only an accepted path is written to standard output, followed
// by a newline, with kExitAllowed.
int chooseFile(const Request& request) {
    const bool save = request.save;
    const std::string title = replaced(text(save ? kFileSaveTitle : kFileOpenTitle), "{origin}", originShown(request));
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), text(kCancel).c_str(), GTK_RESPONSE_CANCEL);
    GtkWidget* accept = gtk_dialog_add_button(GTK_DIALOG(dialog), text(save ? kSaveButton : kOpenButton).c_str(),
                                              GTK_RESPONSE_ACCEPT);
    // Without this, grab_default in onResponseRequested could not make the accept button the
    // default.
    gtk_widget_set_can_default(accept, TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
    GtkFileChooser* fileChooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(fileChooser, TRUE);
    gtk_file_chooser_set_show_hidden(fileChooser, FALSE);
    // Asked by us, after the chosen path is judged and outside GTK's own handling of the key
    // that chose it.
    gtk_file_chooser_set_do_overwrite_confirmation(fileChooser, FALSE);
    addFilters(fileChooser, request);

    // Who asks and why, in the component's words; the page's title only as a labelled line.
    GtkWidget* extra = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_pack_start(GTK_BOX(extra), markupLabel(withOrigin(save ? kFileSaveAsks : kFileOpenAsks, request, true)),
                       FALSE, FALSE, 0);
    if (!request.pageTitle.empty())
        gtk_box_pack_start(GTK_BOX(extra),
                           plainLabel(text(kTitleGiven) + " " +
                                      consent::visibleLine(request.pageTitle, kLineCharacters, gLanguage)),
                           FALSE, FALSE, 0);
    if (!request.pageMessage.empty()) gtk_box_pack_start(GTK_BOX(extra), pageMessage(request), FALSE, FALSE, 0);
    GtkWidget* refusal = plainLabel("");
    gtk_widget_set_no_show_all(refusal, TRUE);
    gtk_box_pack_start(GTK_BOX(extra), refusal, FALSE, FALSE, 0);
    // The chooser gives its extra widget little width: wrapped at that, the lines would make the
    // window taller than the screen.
    gtk_container_forall(
        GTK_CONTAINER(extra),
        [](GtkWidget* child, gpointer) {
            // A frame's child is the page message's label, so it gets the same width as the other
            // labels.
            if (GTK_IS_LABEL(child)) gtk_label_set_width_chars(GTK_LABEL(child), 60);
            if (GTK_IS_FRAME(child)) gtk_label_set_width_chars(GTK_LABEL(gtk_bin_get_child(GTK_BIN(child))), 60);
        },
        nullptr);
    gtk_widget_show_all(extra);
    gtk_file_chooser_set_extra_widget(fileChooser, extra);

    // GTK starts in the working folder when it is given none, and lists it among the places:
    // the one we start in, else the root, never the component's (which may be the home).
    const std::string folder = startFolder();
    // The working folder is moved even when no start folder is found, to the root in that case; a
    // failed move is only traced.
    if (g_chdir(folder.empty() ? "/" : folder.c_str()) != 0) trace("no working folder");
    if (!folder.empty()) gtk_file_chooser_set_current_folder(fileChooser, folder.c_str());
    // A suggested name is used only if consent::isPlainFileName accepts it.
    if (save && consent::isPlainFileName(request.suggestedName))
        gtk_file_chooser_set_current_name(fileChooser, request.suggestedName.c_str());

    Guard guard(dialog, {accept});
    Chooser chooser{&request, dialog, refusal, &guard};
    g_signal_connect(dialog, "response", G_CALLBACK(onResponse), &guard);
    // A file activated in the list (a double click) would answer with the default, Cancel: it
    // asks for the file instead, once the guard allows.
    if (GtkWidget* widget = findFileChooserWidget(dialog)) {
        // GTK's dialog handlers on the inner widget were connected with the dialog as data.
        // Matching on the signal id and that data blocks only those handlers and leaves ours
        // connected.
        const guint activated = g_signal_lookup("file-activated", GTK_TYPE_FILE_CHOOSER);
        g_signal_handlers_block_matched(widget, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                        activated, 0, nullptr, nullptr, dialog);
        g_signal_connect(widget, "file-activated", G_CALLBACK(+[](GtkFileChooser*, gpointer data) {
                             const auto* chooser = static_cast<const Chooser*>(data);
                             if (chooser->guard->allows())
                                 gtk_dialog_response(GTK_DIALOG(chooser->dialog), GTK_RESPONSE_ACCEPT);
                         }),
                         &chooser);
        // Once GTK has checked a typed name (an answer to the accept button), it answers with the
        // default button, Cancel here: for that answer the accept button is the default.
        const guint requested = g_signal_lookup("response-requested", G_OBJECT_TYPE(widget));
        g_signal_handlers_block_matched(widget, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                        requested, 0, nullptr, nullptr, dialog);
        chooser.requested = g_signal_connect(widget, "response-requested", G_CALLBACK(onResponseRequested), &chooser);
    }
    // The idle runs at low priority, after the chooser has settled its folder and name. It owns
    // the heap pair and deletes it.
    g_signal_connect(dialog, "map-event", G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer extraBox) {
                         // GTK sizes a chooser for a large screen; this one is a question.
                         gtk_window_resize(GTK_WINDOW(window), 860, 600);
                         // The chooser settles its folder and name once shown.
                         g_idle_add_full(G_PRIORITY_LOW, [](gpointer data) {
                             auto* pair = static_cast<std::pair<GtkWidget*, GtkWidget*>*>(data);
                             traceChooser(pair->first, pair->second);
                             delete pair;
                             return G_SOURCE_REMOVE;
                         }, new std::pair<GtkWidget*, GtkWidget*>(window, GTK_WIDGET(extraBox)), nullptr);
                         return FALSE;
                     }),
                     extra);

    g_signal_connect(dialog, "set-focus", G_CALLBACK(onFocusMoved), nullptr);
    gtk_widget_show(dialog);
    gtk_widget_grab_focus(cancel);
    gtk_window_present(GTK_WINDOW(dialog));
    int outcome = consent::kExitRefused;
    for (;;) {
        const int response = run(GTK_DIALOG(dialog));
        if (gTimedOut) {
            outcome = consent::kExitTimedOut;
            break;
        }
        // Cancel, a closed window, or a response held back by the guard that still ended the run
        // leaves the outcome a refusal.
        if (response != GTK_RESPONSE_ACCEPT) break;
        gchar* path = gtk_file_chooser_get_filename(fileChooser);
        const std::string chosen = path ? path : "";
        g_free(path);
        std::string reason;
        if (consent::isRefusedChosenPath(chosen, &reason, gLanguage)) {
            showRefusal(chooser, reason);
            continue;
        }
        // A time-out during the replace question ends the loop; a plain "no" shows the chooser
        // again.
        if (save && g_file_test(chosen.c_str(), G_FILE_TEST_EXISTS) && !confirmReplace(chooser, chosen)) {
            if (gTimedOut) {
                outcome = consent::kExitTimedOut;
                break;
            }
            continue;
        }
        // The path is written as raw bytes and ended by a newline, which is the only thing this
        // program prints on standard output.
        std::fwrite(chosen.data(), 1, chosen.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        outcome = consent::kExitAllowed;
        break;
    }
    guard.detach();
    gtk_widget_destroy(dialog);
    return outcome;
}

// An unset, empty or non-numeric value, or one below least, gives the fallback; a value above most
// is clamped. For example, 500 for the delay gives 1000, and 90000 gives 60000. For tracing, any
// number of 1 or more turns it on.
unsigned numberFromEnvironment(const char* name, unsigned fallback, unsigned least, unsigned most) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    char* end = nullptr;
    const unsigned long number = std::strtoul(value, &end, 10);
    if (*end != '\0' || number < least) return fallback;
    return static_cast<unsigned>(std::min<unsigned long>(number, most));
}

// Reads in 64 KiB chunks and fails as soon as the total passes consent::kMaxRequestBytes. A short
// read ends the loop, and ferror tells a read error from the end of input. Empty input succeeds
// here and is judged by consent::decode.
bool readAll(std::FILE* in, std::string& out) {
    char buffer[65536];
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof(buffer), in);
        out.append(buffer, got);
        if (out.size() > consent::kMaxRequestBytes) return false;
        if (got < sizeof(buffer)) return !std::ferror(in);
    }
}

} // namespace

// The request is read and decoded before GTK starts, so a malformed one exits without opening a
// display. The raw input is released once decoded, and the language is set before any text is
// looked up.
int main(int argc, char** argv) {
    std::string input;
    Request request;
    if (!readAll(stdin, input) || !consent::decode(input, request)) return consent::kExitBadRequest;
    input.clear();
    input.shrink_to_fit();
    gLanguage = request.language;
    gTrace = numberFromEnvironment("VELANTO_CONSENT_TRACE", 0, 0, 1) == 1;
    // Only ever longer than a second, never shorter.
    gDelayMs = numberFromEnvironment("VELANTO_CONSENT_DELAY_MS", 1000, 1000, 60000);
    const unsigned seconds = numberFromEnvironment("VELANTO_CONSENT_TIMEOUT", 120, 1, 24 * 3600);

    g_set_prgname("KestovaSigningConsent");
    // Without a display the program exits with its own code rather than a refusal.
    if (!gtk_init_check(&argc, &argv)) return consent::kExitNoDisplay;
    // Unanswered, it is a refusal of its own kind after two minutes (a test may ask for less).
    g_timeout_add_seconds(seconds, onTimeout, nullptr);
    // The one-shot timer above answers whichever dialog is running when it fires; the outcome
    // becomes the exit code.
    const int outcome = request.kind == Kind::File ? chooseFile(request) : ask(request);
    trace("exit: " + std::to_string(outcome));
    return outcome;
}
