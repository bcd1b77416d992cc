/*
 * Turns the argument list into a CParseResult that holds either the options of a run or the text
 * to print instead of one. CLI11 matches options to arguments and formats the help; it writes raw
 * texts into variables bound beforehand, and the checks of numbers, file paths and the picture's
 * name follow once parsing has succeeded. The settings' options and their help come from
 * SettingsTable(), and their values are passed on by variable name without being checked here. The
 * first problem found ends the work with one usage error.
 */
#include "CommandLine.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "MemoryPlot.h"
#include "Settings.h"
#include "port/escape.h"
#include "port/http_settings.h"
#include "port/option_args.h"

namespace shdapp {

// Written by hand, while the settings' options are registered from SettingsTable(): a new row
// there, or a new option in ParseCommandLine, has to be added here as well. UsageError puts it
// under every message.
const char* const kUsageLine =
    "Usage: shd-harness [--list] [--filter PATTERNS] [--repeat N] [--fail-fast] [--report FILE] [--plot FILE] [--har "
    "FILE] [--html FILE] "
    "[--verbose] [--timeout SECONDS] "
    "[--proxy-host HOST[:PORT]] [--test-server HOST[:PORT]] [--memory-log FILE] [--connect-timeout SECONDS] "
    "[--receive-timeout SECONDS] [--max-time SECONDS] [--help] [--version]";

namespace {
// Both limits also stand as plain digits in the help texts of --repeat and --timeout, so a change
// here must be made there too.
constexpr unsigned long long kMaxRepeat = 1000000;
// Like kMaxRepeat it must fit an unsigned, because the parsed value is narrowed to one after the
// range check.
constexpr unsigned long long kMaxTimeoutSeconds = 2147483;

// Builds the text under the option list of --help. The part on test cases and verdicts is fixed
// and must follow the catalogue and the checks by hand; the settings are listed from the table, so
// a new row appears by itself.
std::string Footer()
{
    std::ostringstream out;
    out << "Test cases are named download.0 to download.5 (the downloader suite) and roomlist.0, roomlist.1\n"
           "(the room user list suite); without --filter the program runs download.0, roomlist.0, download.1,\n"
           "roomlist.1 in that order. --list shows every name with its title.\n\n"
           "Verdicts: a verdict passes only on evidence. download.0 and download.1 pass when their download\n"
           "came back with the listed headers and a final status of 2xx (an interim answer alone, a redirect\n"
           "that was not followed, a 4xx or a 5xx fails), download.0 also only when the store holds the task;\n"
           "download.3 passes when the sixth task is refused; download.2, download.4 and download.5 print\n"
           "their figures and pass. roomlist.0 passes when its request was accepted and answered with status\n"
           "2xx and a room: \"Result-Num\" and every identifier decimal numbers that fit 32 bits, and the\n"
           "count, the identifier list and the nickname list agreeing (an empty room, 0 and \"null\", is one);\n"
           "roomlist.1 when at least one request of its burst was accepted and every accepted one was answered\n"
           "so. A test case that does not end within --timeout is Failed. Every Failed verdict says why in one\n"
           "line \"reason: ...\" on standard error, which the report also takes. Numbers print unsigned\n"
           "(userID:3000000000), never as a negative number, and text that came from a server or a setting\n"
           "prints its control characters as visible escapes (\\x1B).\n\n"
           "Settings (environment; an option of the same meaning overrides it). A setting that is set but\n"
           "malformed stops the program before any test case runs, with exit status 2 and one line naming it,\n"
           "its value and what is expected; an empty variable counts as unset.\n";
    for (const CSettingInfo& info : SettingsTable()) {
        out << "  " << info.pszVariable << " (" << info.pszOption << "): " << info.pszMeaning
            << ". Accepted: " << ExpectedForm(info.eKind);
        // A variable and its option may accept different forms; the option's form is added only
        // where the two differ.
        if (info.eOptionKind != info.eKind) {
            out << "; the option: " << ExpectedForm(info.eOptionKind);
        }
        out << ". Default: " << info.pszDefault << ".\n";
    }
    // The statuses are spelled out as digits here, while the code returns constants such as
    // kExitCannotRun: keep the two in step.
    out << "  " << port::HttpProxyRules() << "\n";
    out << "\nExit status: 0 every test case passed, 1 a test case failed or did not end in time,\n"
           "2 the program could not run as configured (a malformed setting or a usage error, or a clean run\n"
           "whose report or standard output could not be written: \"shd-harness: write error: ...\"; a reader\n"
           "that went away is not an error),\n"
           "128+n when signal n (SIGINT, SIGTERM, SIGHUP) ended the run; the report is written in every case.\n";
    return out.str();
}
}  // namespace

// The message goes in unchanged, so a caller that quotes an argument must pass it through
// port::EscapeOutsideText first, as ParseCommandLine does.
std::string UsageError(const std::string& strMessage)
{
    return "shd-harness: " + strMessage + "\n" + kUsageLine +
           "\nRun 'shd-harness --help' for every option and setting.\n";
}

// bRun is set on the last path alone, after every check has passed. Help and version return with
// strOut filled and nExitCode untouched; every error returns with strErr filled and nExitCode at
// kExitCannotRun. On those early returns the options may be partly filled and mean nothing.
CParseResult ParseCommandLine(const std::vector<std::string>& vecArgs, const std::string& strVersion)
{
    CParseResult result;
    // A reference into the result: the flags and paths bound to it below are written straight into
    // what is returned.
    CRunOptions& options = result.options;

    CLI::App app{"Runs the downloader and room user list test cases and prints a verdict for each.", "shd-harness"};
    app.set_version_flag("--version", strVersion, "Print the version and exit");
    app.footer(Footer());

    std::string strFilter;
    app.add_flag("--list", options.bList, "Print every test case's name and title, mark the default ones, run nothing");
    CLI::Option* pFilter =
        app.add_option("--filter", strFilter,
                       "Run the test cases whose names match, in the catalogue's order: globs (* ?) separated by "
                       "':', and after a '-' the globs to exclude")
            ->type_name("PATTERNS");
    // Numbers are read here, not by the parser library, which would take
    // "010" as octal and "0x10" as hexadecimal.
    std::string strRepeat;
    std::string strTimeout;
    CLI::Option* pRepeat =
        app.add_option("--repeat", strRepeat,
                       "Run the selection N times over (1 to 1000000), each test case made when its turn comes")
            ->type_name("N");
    app.add_flag("--fail-fast", options.bFailFast,
                 "End the run at the first Failed verdict and report the rest as not run; with --repeat N, "
                 "repeat until it fails");
    CLI::Option* pReport =
        app.add_option("--report", options.strReport,
                       "Write a JUnit XML report to FILE when the run ends, also when a time-out or a signal ends it")
            ->type_name("FILE");
    CLI::Option* pPlot =
        app.add_option("--plot", options.strPlot,
                       "When download.4 runs, draw its download times, their spread and the working set before and "
                       "after into FILE, an SVG or PNG picture as its name ends (.svg, .png), with gnuplot (Debian "
                       "package gnuplot-nox); gnuplot gets " +
                           std::to_string(kDrawingTimeLimit.count() / 1000) +
                           " s, after which it and all it started are ended and the verdict stands")
            ->type_name("FILE");
    CLI::Option* pHar =
        app.add_option("--har", options.strHar,
                       "Write every HTTP exchange of the run to FILE as an HTTP Archive (HAR 1.2): a page per test "
                       "case run, an entry per exchange, complete however the run ends")
            ->type_name("FILE");
    CLI::Option* pHtml =
        app.add_option("--html", options.strHtml,
                       "Write a page of the run to FILE when it ends, however it ends: one HTML file that fetches "
                       "nothing, with the verdicts, their reasons and each test case's exchanges")
            ->type_name("FILE");
    app.add_flag("--verbose", options.bVerbose,
                 "Show each HTTP exchange on standard error as curl -v does, as it happens: '* ' the connection "
                 "and errors, '> ' the request when it is sent, '< ' each answer line as it arrives; each line "
                 "begins with its test case's name, as in '[roomlist.0] < HTTP/1.1 200 OK'");
    CLI::Option* pTimeout =
        app.add_option("--timeout", strTimeout,
                       "Judge a test case Failed and end the run when it has not ended after SECONDS (1 to 2147483, "
                       "default 600)")
            ->type_name("SECONDS");
    // The options of the settings, each as its variable, in the table's order.
    std::vector<std::pair<const CSettingInfo*, CLI::Option*>> vecSettingOptions;
    // Sized in full before the loop, because each option keeps a reference to its element: growing
    // the vector afterwards would move the strings and leave the parser writing into freed memory.
    std::vector<std::string> vecSettingTexts(SettingsTable().size());
    for (std::size_t i = 0; i < SettingsTable().size(); ++i) {
        const CSettingInfo& info = SettingsTable()[i];
        // The option's own kind decides, not the variable's. Any kind other than HostPort and
        // TimeoutSeconds is shown as FILE, so a new kind needs a branch here.
        const bool bSeconds = info.eOptionKind == ESettingKind::TimeoutSeconds;
        const char* pszType = info.eOptionKind == ESettingKind::HostPort ? "HOST[:PORT]"
                              : bSeconds                                 ? "SECONDS"
                                                                         : "FILE";
        const std::string strHelp = std::string(info.pszSummary) +
                                    (bSeconds ? " in seconds, a fraction allowed (0.5)" : "") + ", as " +
                                    info.pszVariable;
        // One entry per row, in the table's order, so index i means the same setting here and in
        // vecSettingTexts; the loop at the end of the function relies on that. The row's address
        // is kept until then, so the table must stay in place.
        vecSettingOptions.emplace_back(&info,
                                       app.add_option(info.pszOption, vecSettingTexts[i], strHelp)->type_name(pszType));
    }

    // CLI11's parse from a vector takes the arguments from the back, so they must be handed over
    // last one first.
    std::vector<std::string> vecReversed = port::OptionArgsForParser(vecArgs);
    // The order of the handlers matters: in CLI11 the calls for help and version derive from
    // ParseError too, and catching that first would turn --help into a usage error.
    try {
        app.parse(vecReversed);
    } catch (const CLI::CallForHelp&) {
        result.strOut = app.help();
        return result;
    } catch (const CLI::CallForVersion&) {
        result.strOut = "shd-harness " + strVersion + "\n";
        return result;
    } catch (const CLI::ParseError& e) {
        result.nExitCode = kExitCannotRun;
        // Its message quotes the arguments as they came.
        result.strErr = UsageError(port::EscapeOutsideText(std::string_view(e.what())));
        return result;
    }

    // Ties an option to its raw text, its upper limit and the field it fills, so that one loop
    // checks both numbers and writes through the reference.
    struct CNumberOption {
        CLI::Option* pOption;
        const std::string& strValue;
        unsigned long long ullMax;
        unsigned& nTarget;
    };
    // --repeat is checked before --timeout whatever their order on the command line, and only the
    // first bad one is reported.
    for (const CNumberOption& number :
         {CNumberOption{pRepeat, strRepeat, kMaxRepeat, options.nRepeat},
          CNumberOption{pTimeout, strTimeout, kMaxTimeoutSeconds, options.nTimeoutSeconds}}) {
        // An option that was not given leaves its field at the default from CRunOptions; its text
        // is empty and would otherwise be refused as a number.
        if (number.pOption->count() == 0) {
            continue;
        }
        // Zero is out of range for both. For example, --repeat 1000001 exceeds kMaxRepeat and
        // gives the line: --repeat is "1000001": expected a whole number from 1 to 1000000,
        // decimal digits only.
        const std::optional<unsigned long long> optValue = ParseDecimal(number.strValue, 1, number.ullMax);
        if (!optValue) {
            result.nExitCode = kExitCannotRun;
            result.strErr = UsageError(
                number.pOption->get_name() + " is \"" + port::EscapeOutsideText(number.strValue) +
                "\": expected a whole number from 1 to " + std::to_string(number.ullMax) + ", decimal digits only");
            return result;
        }
        // Nothing is lost in the cast, since the value is at most 2147483.
        number.nTarget = static_cast<unsigned>(*optValue);
    }
    // An empty path would silently mean "no report" or "no picture".
    for (const auto& [pPath, pstrValue] : {std::pair{pReport, &options.strReport}, std::pair{pPlot, &options.strPlot},
                                           std::pair{pHar, &options.strHar}, std::pair{pHtml, &options.strHtml}}) {
        // The count tells an option given with an empty value from one that is absent, which is
        // allowed.
        if (pPath->count() > 0 && pstrValue->empty()) {
            result.nExitCode = kExitCannotRun;
            result.strErr = UsageError(pPath->get_name() + " is \"\": expected a file path");
            return result;
        }
    }
    // An empty name has already returned above, so this refuses only names without a known picture
    // ending. It happens before any test case runs, not when download.4 comes to draw.
    if (pPlot->count() > 0 && !options.strPlot.empty() && !PlotFormatOf(options.strPlot)) {
        result.nExitCode = kExitCannotRun;
        result.strErr = UsageError("--plot is \"" + port::EscapeOutsideText(options.strPlot) +
                                   "\": expected a picture's name ending in .svg or .png");
        return result;
    }
    // The filter is set whenever the option was given, even with an empty pattern, so the caller
    // can tell that from no filter at all.
    if (pFilter->count() > 0) {
        options.optFilter = strFilter;
    }
    for (std::size_t i = 0; i < vecSettingOptions.size(); ++i) {
        if (vecSettingOptions[i].second->count() > 0) {
            // Keyed by the variable's name, so that the option can take the place of the variable
            // with the same meaning. The text is kept as typed: a malformed value is not noticed
            // in this function.
            options.mapSettings[vecSettingOptions[i].first->pszVariable] = vecSettingTexts[i];
        }
    }
    result.bRun = true;
    return result;
}

}  // namespace shdapp
