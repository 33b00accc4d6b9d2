/*
 * Checks the built-in term dictionary, an ordered list of canonical names with the variants that
 * stand for them, against expectations written out here. Compact descriptions go through split and
 * expand to become full variant lists, which are then compared with the dictionary's own, order
 * included. Position links the tables: the numbers in kGivenEntries count from 1 along the same
 * sequence as kCanonicalOrder, so inserting an entry shifts the numbers after it. Further tests
 * keep rules that hold across the whole dictionary, such as one owner per variant, and fixed
 * totals. Each test works on its own copy from brand_dictionary, so the tests share no changing
 * state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/runtime/utf8.h"
#include "core/text/term_dictionary.h"

namespace talvex {
namespace {

using Strings = std::vector<std::string>;

// The ending lists as the product's spelling rules give them; the library's own lists must match.
const Strings kMascRuUk = {"", "а", "е", "у", "ом", "ы", "ов", "і", "ів"};
// The first seven endings of kMascRuUk, without the Ukrainian "і" and "ів". The empty ending at
// the front makes the bare stem the first form.
const Strings kMascRu = {"", "а", "е", "у", "ом", "ы", "ов"};
// No ending here is empty, so a bare stem has to be listed separately if it is wanted.
const Strings kFemRuUk = {"а", "ы", "е", "у", "ой", "и", "і", "ою"};

// Cuts a text at each separator and keeps empty parts, so an empty text gives one empty string.
// The separator must not be empty: find would then return the same position again and the loop
// would not end. There is no escape, so a form cannot itself contain a separator.
Strings split(const std::string& s, const std::string& sep) {
  Strings out;
  std::size_t pos = 0;
  while (true) {
    const auto next = s.find(sep, pos);
    // For the last part next is npos; the difference is still larger than what remains, and substr
    // stops at the end of the text.
    out.push_back(s.substr(pos, next - pos));
    if (next == std::string::npos) break;
    pos = next + sep.size();
  }
  return out;
}

// Expands a compact description of a variant list: parts separated by "; ", forms by "|"; a part
// that starts with "@ru_uk ", "@ru " or "@fem " is every one of its stems with every ending of
// that list.
Strings expand(const std::string& description) {
  // The names used after "@" in the descriptions. Lookup is by at(), so a misspelt list name
  // throws instead of quietly giving no forms.
  const std::map<std::string, const Strings*> lists = {{"ru_uk", &kMascRuUk}, {"ru", &kMascRu}, {"fem", &kFemRuUk}};
  Strings out;
  for (const auto& part : split(description, "; ")) {
    if (part.starts_with("@")) {
      // The first space ends the list name and the rest is stems, so a stem may contain spaces
      // itself: "@ru гит хаб" has the single stem "гит хаб".
      const auto space = part.find(' ');
      // The count leaves out the "@" in front: in "@ru_uk дипсик" the space is at 6, and five
      // characters from position 1 give "ru_uk".
      const Strings& endings = *lists.at(part.substr(1, space - 1));
      for (const auto& stem : split(part.substr(space + 1), "|")) {
        // Stems outside and endings inside, the same order that inflect produces. Swapping the
        // loops would give the same forms in another order and fail the comparison.
        for (const auto& ending : endings) out.push_back(stem + ending);
      }
    } else {
      for (const auto& form : split(part, "|")) out.push_back(form);
    }
  }
  return out;
}

// One expected dictionary entry. The variants are in the notation of expand, and count is the
// number of forms after expansion, written down separately as a check on the description. For
// GitHub that is 2 fixed forms, 4 stems with 9 endings, 1 stem with 7 and 2 more fixed forms: 2 +
// 36 + 7 + 2 = 47.
struct GivenEntry {
  int number;  // counted from 1
  const char* canonical;
  std::size_t count;
  const char* variants;
};

// The entries whose variant lists are fixed by the product's definition, exactly as written there.
const GivenEntry kGivenEntries[] = {
      {1, "Lumen Quokkas", 18, "lumen quokkas|lumen quokka|lumenquokkas|lumenquokka|lumen quokka's|lumen quokka’s|lumenquokka's|lumenquokka’s|lumen quokkas's|lumen quokkas’s|lumenquokkas's|lumenquokkas’s|люмен куоккас|люмен куокказ|люмен куокка|люменкуоккас|люменкуокказ|люменкуокка"},
      {2, "ChatGPT", 6, "chatgpt|chat gpt|чатгпт|чат гпт|чат джипити|чатджипити"},
      {3, "OpenAI", 7, "openai|open ai|опенай|опен эйай|опенэйай|опен аі|опенаі"},
      {4, "Anthropic", 3, "anthropic ai|антропик|антропік"},
      {8, "DeepSeek", 22, "deepseek|deep seek; @ru_uk дипсик|діпсік; дип сик|діп сік"},
      {22, "GitHub", 47, "github|git hub; @ru_uk гитхаб|гетхаб|гитхап|гітхаб; @ru гит хаб; гіт хаб|гитхъб"},
      {23, "GitHub Actions", 5, "github actions|git hub actions|гитхаб экшнс|гит хаб экшнс|гітхаб екшнс"},
      {24, "GitHub Copilot", 4, "github copilot|git hub copilot|гитхаб копайлот|гітхаб копайлот"},
      {26, "GitLab", 28, "gitlab|git lab; @ru_uk гитлаб|гітлаб; @ru гит лаб; гіт лаб"},
      {27, "Git", 1, "гит"},
      {28, "Bitbucket", 20, "bitbucket|bit bucket; @ru_uk битбакет|бітбакет"},
      {36, "PyCharm", 11, "pycharm|py charm; @ru_uk пайчарм"},
      {37, "WebStorm", 20, "webstorm|web storm; @ru_uk вебшторм|вэбшторм"},
      {44, "TypeScript", 19, "type script; @ru_uk тайпскрипт|тайпскріпт"},
      {45, "JavaScript", 29, "javascript|java script; @ru_uk джаваскрипт|яваскрипт|джаваскріпт"},
      {48, "React", 9, "@ru_uk реакт"},
      {50, "Node.js", 6, "nodejs|node js|node.js|нод джейэс|нод джей ес|нода джейэс"},
      {53, "Vue.js", 5, "vuejs|vue js|vue.js|вью джейэс|в'ю джей ес"},
      {57, "Webpack", 19, "webpack; @ru_uk вебпак|вэбпак"},
      {65, "API", 4, "апиай|апи ай|эйпиай|эй пи ай"},
      {70, "WebSocket", 7, "websocket|web socket|вебсокет|веб сокет|вебсокеты|вебсокетов|вебсокетах"},
      {71, "WebSockets", 2, "websockets|web sockets"},
      {80, "ClickHouse", 19, "clickhouse; @ru_uk кликхаус|клікхаус"},
      {81, "Redis", 3, "redis cache|редис бд|редис кэш"},
      {85, "Firebase", 6, "google firebase|фаербейз|файрбейз|фаербейс|файрбейс|фаєрбейз"},
      {87, "Vercel", 10, "vercel; @ru_uk версел"},
      {89, "Hetzner", 19, "hetzner; @ru_uk хетцнер|хетснер"},
      {96, "Docker", 7, "@ru докер"},
      {97, "Docker Compose", 2, "docker compose|докер компоуз"},
      {98, "Docker Hub", 2, "docker hub|докер хаб"},
      {100, "Grafana", 9, "grafana; @fem графан"},
      {103, "Let's Encrypt", 3, "let's encrypt|lets encrypt|летс энкрипт"},
      {106, "Linux", 18, "@ru_uk линукс|лінукс"},
      {108, "Apple", 6, "эппл|эпл|эппла|эпла|эпплом|еппл"},
      {109, "iPhone", 10, "iphone; @ru_uk айфон"},
      {110, "iPad", 10, "ipad; @ru_uk айпад"},
      {112, "MacBook", 11, "macbook|mac book; @ru_uk макбук"},
      {113, "MacBook Air", 5, "macbook air|mac book air|макбук эйр|макбук аир|макбук еір"},
      {118, "AirPods", 10, "airpods|air pods|аирподс|эйрподс|аирподсы|эйрподсы|аирподсов|эйрподсов|еірподс|еірподси"},
      {119, "AirPods Pro", 4, "airpods pro|air pods pro|эйрподс про|аирподс про"},
      {121, "Apple Watch", 4, "apple watch|эппл вотч|эпл вотч|еппл вотч"},
      {130, "App Store", 10, "app store|appstore|апстор|апсторе|апстора|апсторі|эпстор|эп стор|ап стор|апп стор"},
      {136, "Android", 7, "@ru андроид"},
      {137, "Google", 10, "@ru_uk гугл; гугъл"},
      {138, "Google Play", 3, "google play|гугл плей|гугл плэй"},
      {139, "Google Docs", 3, "google docs|гугл докс|гугл доках"},
      {142, "Google Drive", 5, "google drive|гугл драйв|гугл драйва|гугл драйве|гугл драйві"},
      {150, "Gmail", 29, "gmail|g mail; @ru_uk джимейл|гмейл|джимэйл"},
      {151, "Chromebook", 11, "chromebook|chrome book; @ru_uk хромбук"},
      {152, "Microsoft", 5, "microsoft|майкрософт|майкрософта|майкрософте|майкрософті"},
      {154, "Microsoft 365", 2, "microsoft 365|майкрософт 365"},
      {157, "PowerPoint", 17, "powerpoint; @ru_uk пауэрпоинт; @ru пауэр поинт"},
      {158, "Excel", 18, "@ru_uk эксель|ексель"},
      {159, "Word", 3, "ворд|ворде|ворда"},
      {161, "Windows", 2, "виндовс|віндовс"},
      {164, "Xbox", 19, "xbox; @ru_uk иксбокс|іксбокс"},
      {169, "Wi-Fi", 10, "wi-fi|wifi|wi fi|вайфай|вай фай|вайфая|вайфаю|вайфае|вайфаем|вайфаї"},
      {170, "USB-C", 6, "usb-c|usb c|usbc|юэсби си|юсб си|юсб сі"},
      {171, "Bluetooth", 19, "bluetooth; @ru_uk блютус|блютуз"},
      {173, "YouTube", 19, "youtube; @ru_uk ютуб|ютюб"},
      {174, "YouTube Shorts", 2, "youtube shorts|ютуб шортс"},
      {176, "TikTok", 28, "tiktok|tik tok; @ru_uk тикток|тікток; @ru тик ток; тік ток"},
      {177, "Instagram", 28, "instagram; @ru_uk инстаграм|инстаграмм|інстаграм"},
      {178, "WhatsApp", 49, "whatsapp|whats app|what's app; @ru_uk ватсап|вотсап|вацап|ватсапп|вотсапп; уотсап"},
      {179, "Telegram", 14, "@ru телеграм|телеграмм"},
      {180, "Viber", 10, "@ru_uk вайбер; вайбър"},
      {182, "Facebook", 19, "facebook; @ru_uk фейсбук|фэйсбук"},
      {184, "Snapchat", 19, "snapchat; @ru_uk снапчат|снэпчат"},
      {186, "Reddit", 19, "reddit; @ru_uk реддит|реддіт"},
      {187, "Discord", 18, "@ru_uk дискорд|діскорд"},
      {194, "Netflix", 19, "netflix; @ru_uk нетфликс|нетфлікс"},
      {195, "Figma", 17, "figma; @fem фигм|фігм"},
      {197, "Photoshop", 10, "photoshop; @ru_uk фотошоп"},
      {198, "Lightroom", 10, "lightroom; @ru_uk лайтрум"},
      {200, "Premiere Pro", 3, "premiere pro|премьер про|прем'єр про"},
      {205, "Slack", 27, "@ru_uk слак|слэк|слек"},
      {206, "Notion", 22, "@ru ноушн|ношен|ноушен; ноушені"},
      {210, "Jira", 8, "@fem джир"},
      {217, "HubSpot", 10, "hubspot; @ru_uk хабспот"},
      {223, "1Password", 2, "1password|ванпассворд"},
      {228, "WordPress", 19, "wordpress; @ru_uk вордпресс|вордпрес"},
      {233, "Booking.com", 3, "booking.com|букинг ком|букінг ком"},
      {236, "Stripe", 9, "@ru_uk страйп"},
      {237, "PayPal", 20, "paypal|pay pal; @ru_uk пейпал|пэйпал"},
      {238, "Mastercard", 10, "mastercard; @ru_uk мастеркард"},
      {239, "Apple Card", 1, "apple card"},
      {240, "Revolut", 11, "revolut card|revolut bank; @ru_uk револют"},
      {242, "Binance", 19, "binance; @ru_uk бинанс|бінанс"},
};

// The order is part of the behaviour, not just of the listing: where overlapping variants have
// equal length, the earlier entry takes the text. In "whats app store" both "whats app" and "app
// store" have nine characters, and App Store wins because it stands before WhatsApp.
const char* const kCanonicalOrder[] = {
    "Lumen Quokkas", "ChatGPT", "OpenAI", "Anthropic", "Claude Code", "Google Gemini", "Perplexity AI",
    "DeepSeek", "Midjourney", "Hugging Face", "LangChain", "LlamaIndex", "ElevenLabs", "PyTorch", "TensorFlow",
    "ONNX", "Core ML", "xAI", "Stable Diffusion", "Ollama", "Cursor AI", "GitHub", "GitHub Actions",
    "GitHub Copilot", "GitHub Pages", "GitLab", "Git", "Bitbucket", "Stack Overflow", "VS Code",
    "Visual Studio", "Xcode", "JetBrains", "IntelliJ", "IntelliJ IDEA", "PyCharm", "WebStorm", "PhpStorm",
    "GoLand", "Android Studio", "Sublime Text", "Replit", "LeetCode", "TypeScript", "JavaScript", "Python",
    "Kotlin", "React", "React Native", "Node.js", "Next.js", "Nuxt", "Vue.js", "SvelteKit", "AngularJS",
    "Tailwind CSS", "Webpack", "ESLint", "FastAPI", "Django", "Spring Boot", "Ruby on Rails", "Laravel",
    "SwiftUI", "API", "REST API", "GraphQL", "gRPC", "WebRTC", "WebSocket", "WebSockets", "OAuth", "URL", "PDF",
    "SQL", "PostgreSQL", "MySQL", "SQLite", "MongoDB", "ClickHouse", "Redis", "BigQuery", "Elasticsearch",
    "Supabase", "Firebase", "Cloudflare", "Vercel", "Netlify", "Hetzner", "DigitalOcean", "Linode", "Heroku",
    "Amazon Web Services", "Google Cloud", "Microsoft Azure", "Docker", "Docker Compose", "Docker Hub",
    "Kubernetes", "Grafana", "Datadog", "Nginx", "Let's Encrypt", "Ubuntu", "Debian", "Linux", "Raspberry Pi",
    "Apple", "iPhone", "iPad", "iPadOS", "MacBook", "MacBook Air", "MacBook Pro", "iMac", "Mac mini",
    "Mac Studio", "AirPods", "AirPods Pro", "AirTag", "Apple Watch", "Apple TV", "Apple Pay", "Apple Silicon",
    "Apple Music", "iOS", "macOS", "watchOS", "visionOS", "App Store", "TestFlight", "iCloud", "FaceTime",
    "AirDrop", "iMessage", "Android", "Google", "Google Play", "Google Docs", "Google Sheets", "Google Slides",
    "Google Drive", "Google Meet", "Google Maps", "Google Chrome", "Google Analytics", "Google Ads",
    "Google Pay", "Google Workspace", "Gmail", "Chromebook", "Microsoft", "Microsoft Teams", "Microsoft 365",
    "OneDrive", "SharePoint", "PowerPoint", "Excel", "Word", "Power BI", "Windows", "ThinkPad", "PlayStation",
    "Xbox", "Nintendo", "Nintendo Switch", "Nvidia", "GeForce", "Wi-Fi", "USB-C", "Bluetooth", "HDMI",
    "YouTube", "YouTube Shorts", "YouTube Music", "TikTok", "Instagram", "WhatsApp", "Telegram", "Viber",
    "WeChat", "Facebook", "LinkedIn", "Snapchat", "Pinterest", "Reddit", "Discord", "Twitch", "Substack",
    "Product Hunt", "Trustpilot", "Spotify", "SoundCloud", "Netflix", "Figma", "FigJam", "Photoshop",
    "Lightroom", "Adobe After Effects", "Premiere Pro", "Final Cut Pro", "DaVinci Resolve", "CapCut",
    "Unreal Engine", "Slack", "Notion", "Evernote", "Todoist", "Trello", "Jira", "ClickUp", "Airtable",
    "Calendly", "Grammarly", "DeepL", "Duolingo", "HubSpot", "Salesforce", "Mailchimp", "Zendesk", "Zapier",
    "DocuSign", "1Password", "Bitwarden", "ProtonMail", "Shopify", "WooCommerce", "WordPress", "Webflow",
    "eBay", "AliExpress", "Airbnb", "Booking.com", "Uber Eats", "DoorDash", "Stripe", "PayPal", "Mastercard",
    "Apple Card", "Revolut", "Coinbase", "Binance", "MetaMask", "QuickBooks",
};

TEST(TermDictionary, EndingListsAndInflect) {
  // The library keeps its endings as string views, so they are copied into strings to be
  // comparable with the lists above.
  auto strings = [](const std::vector<std::string_view>& v) { return Strings(v.begin(), v.end()); };
  EXPECT_EQ(strings(masc_endings_ru_uk), kMascRuUk);
  EXPECT_EQ(strings(masc_endings_ru), kMascRu);
  EXPECT_EQ(strings(fem_endings_ru_uk), kFemRuUk);
  // The Ukrainian і is U+0456, not a Latin i.
  EXPECT_EQ(masc_endings_ru_uk[7], "\u0456");

  // A stem may be several words; the ending joins the last one. The bare stem comes first because
  // the list starts with the empty ending.
  EXPECT_EQ(inflect({"гит хаб"}, masc_endings_ru),
            (Strings{"гит хаб", "гит хаба", "гит хабе", "гит хабу", "гит хабом", "гит хабы", "гит хабов"}));
  // The feminine list never yields the bare stem.
  EXPECT_EQ(inflect({"фигм"}, fem_endings_ru_uk),
            (Strings{"фигма", "фигмы", "фигме", "фигму", "фигмой", "фигми", "фигмі", "фигмою"}));
  // The join is mechanical: no spelling rule corrects it.
  const auto excel = inflect({"эксель"}, masc_endings_ru_uk);
  EXPECT_NE(std::find(excel.begin(), excel.end(), "эксельа"), excel.end());
  EXPECT_NE(std::find(excel.begin(), excel.end(), "экселье"), excel.end());
  // Stems outer, endings inner.
  EXPECT_EQ(inflect({"a", "b"}, {"", "x"}), (Strings{"a", "ax", "b", "bx"}));
  // Without stems there is nothing to attach an ending to, so even the empty ending yields no
  // form.
  EXPECT_TRUE(inflect({}, masc_endings_ru).empty());
}

TEST(TermDictionary, CanonicalOrder) {
  const auto dict = brand_dictionary();
  // The loop runs over the dictionary but also indexes kCanonicalOrder, so a longer dictionary
  // would read past the array if the test went on.
  ASSERT_EQ(dict.size(), std::size(kCanonicalOrder));
  for (std::size_t i = 0; i < dict.size(); ++i) EXPECT_EQ(dict[i].canonical, kCanonicalOrder[i]) << "entry " << i + 1;
  // QuickBooks has no row in kGivenEntries, so its variants are checked here, which also pins the
  // end of the list.
  EXPECT_EQ(dict.back().variants, (Strings{"quickbooks", "квикбукс"}));
}

TEST(TermDictionary, GivenEntriesExactlyAsDefined) {
  const auto dict = brand_dictionary();
  ASSERT_EQ(dict.size(), 244u);
  for (const auto& given : kGivenEntries) {
    SCOPED_TRACE(given.canonical);
    // Numbers start at 1 and indexes at 0: Google is number 137 and sits at index 136. A number
    // outside the dictionary throws from at().
    const auto& entry = dict.at(static_cast<std::size_t>(given.number - 1));
    EXPECT_EQ(entry.canonical, given.canonical);
    const Strings expected = expand(given.variants);
    // Tests the description against its own count, so a slip in the table above is told apart from
    // a difference in the dictionary.
    EXPECT_EQ(expected.size(), given.count);
    // A vector comparison, so a form that is moved, repeated or missing fails even when the rest
    // agree.
    EXPECT_EQ(entry.variants, expected);
  }
  // Notices a row lost from the table, which the loop alone would accept.
  EXPECT_EQ(std::size(kGivenEntries), 88u);
}

TEST(TermDictionary, TotalsAndRules) {
  const auto dict = brand_dictionary();
  // Entries with no variant equal to their own name in lower case. Windows lists "виндовс" and
  // "віндовс" but not "windows", so that ordinary word stays as it was typed. A new entry of this
  // kind must be added here, or the check for exactly one such variant fails.
  const std::set<std::string> no_canonical_form = {
      "Anthropic", "Git",   "TypeScript", "Python",  "Kotlin",  "React",    "API",   "URL",     "PDF",     "SQL",
      "Redis",     "Firebase", "Docker",  "Linux",   "Apple",   "AirDrop",  "Android", "Google", "Excel",  "Word",
      "Windows",   "Telegram", "Viber",   "Discord", "Twitch",  "Slack",    "Notion", "Jira",    "Stripe", "Revolut"};
  // A set drops repeats, so a name written twice above would make the size fall short of 30.
  ASSERT_EQ(no_canonical_form.size(), 30u);

  std::size_t total = 0, equal_to_canonical = 0;
  std::map<std::string, std::string> owner;  // lower-cased variant -> canonical of its entry
  for (const auto& entry : dict) {
    SCOPED_TRACE(entry.canonical);
    std::size_t equal_here = 0;
    for (const auto& v : entry.variants) {
      ++total;
      // Length is counted in characters, not bytes: "гит" takes six bytes in UTF-8 but has three
      // characters, exactly the lower limit.
      const std::size_t chars = utf8_char_count(v);
      EXPECT_GE(chars, 3u) << v;
      EXPECT_LE(chars, 19u) << v;
      EXPECT_EQ(v, lower_case(v)) << "not lower case: " << v;
      EXPECT_TRUE(utf8_valid(v)) << v;
      // Starts true and turns false at the first character that is not white space, so an empty
      // variant counts as blank too.
      bool blank = true;
      for (char32_t c : utf8_decode(v)) blank = blank && is_white_space(c);
      EXPECT_FALSE(blank);
      // emplace leaves an existing key untouched, so on a repeat the iterator still points to the
      // first owner, which the message names. This catches a variant repeated within one entry as
      // well as one shared by two, where it would be unclear which canonical text applies.
      const auto [it, fresh] = owner.emplace(lower_case(v), entry.canonical);
      EXPECT_TRUE(fresh) << "\"" << v << "\" is also a variant of " << it->second;
      if (lower_case(v) == lower_case(entry.canonical)) ++equal_here;
    }
    // One variant must equal the lower-cased name, as "github" does for GitHub, unless the entry
    // is in the set above; then there must be none.
    EXPECT_EQ(equal_here, no_canonical_form.contains(entry.canonical) ? 0u : 1u);
    equal_to_canonical += equal_here;
  }
  // A fixed sum over the whole dictionary, so adding or removing a variant anywhere means changing
  // this number as well.
  EXPECT_EQ(total, 1600u);
  // Follows from the other totals: 244 entries less the 30 without such a form leave 214.
  EXPECT_EQ(equal_to_canonical, 214u);
}

TEST(TermDictionary, PossessivesOfTheProductNameWithBothApostrophes) {
  const auto dict = brand_dictionary();
  // A reference into dict, which therefore has to stay alive in a variable of its own for the rest
  // of the test.
  const auto& variants = dict.front().variants;
  std::size_t straight = 0;
  for (const auto& v : variants) {
    const auto at = v.find('\'');
    if (at == std::string::npos) continue;
    ++straight;
    // Rebuilds the form with the typographic apostrophe: "lumen quokka's" becomes "lumen
    // quokka’s". Skipping one byte is enough because the straight apostrophe is a single byte in
    // UTF-8, though its replacement takes three.
    const std::string curly = v.substr(0, at) + "\u2019" + v.substr(at + 1);
    EXPECT_EQ(std::count(variants.begin(), variants.end(), curly), 1) << curly;
  }
  // Shows that the loop really met possessive forms; with none in the list it would pass without
  // checking anything.
  EXPECT_EQ(straight, 4u);
  std::size_t curly = 0;
  // Counted on its own, because the loop above starts from straight forms and would miss a curly
  // one that has no straight partner.
  for (const auto& v : variants) curly += v.find("\u2019") != std::string::npos;
  EXPECT_EQ(curly, 4u);
}

TEST(TermDictionary, FixedFormsAfterInflectedOnes) {
  const auto dict = brand_dictionary();
  const auto& google = dict.at(136);
  // The index is fixed, so the name is confirmed first; an entry inserted earlier would otherwise
  // lead to puzzling failures about another brand's variants.
  ASSERT_EQ(google.canonical, "Google");
  EXPECT_EQ(google.variants.front(), "гугл");
  EXPECT_EQ(google.variants.back(), "гугъл");
  const auto& viber = dict.at(179);
  ASSERT_EQ(viber.canonical, "Viber");
  EXPECT_EQ(viber.variants.back(), "вайбър");
  // The nine inflected forms fill indexes 0 to 8, and the last is "вайбер" with "ів". The fixed
  // form "вайбър" follows them.
  EXPECT_EQ(viber.variants.at(8), "вайберів");
}

// Every call builds a new list: a caller may change its copy.
TEST(TermDictionary, EveryCallBuildsANewList) {
  auto first = brand_dictionary();
  first.front().variants.clear();
  // The first result had its list emptied, so finding 18 variants here shows that the two results
  // share no storage.
  EXPECT_EQ(brand_dictionary().front().variants.size(), 18u);
}

}  // namespace
}  // namespace talvex
