#!/usr/bin/env python3
"""Builds the Debian package with cpack and checks it the way dpkg and Debian's tools see it.

What is inside (exactly these files, root-owned, usual modes, nothing outside /usr), the control
fields (linked libraries found by dpkg-shlibdeps plus the ones loaded at run time), the desktop
entry that registers the sign-in scheme, and lintian with no error or warning beyond the ones
listed in KEPT_TAGS.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# lintian tags accepted on purpose, with the reason.
KEPT_TAGS = {
    # A windowed program started from the desktop's launcher; it takes no options, only the
    # callback URL the desktop passes, so a manual page would document nothing.
    "no-manual-page",
}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(*argv, **kwargs):
    result = subprocess.run(list(argv), capture_output=True, text=True, timeout=300, **kwargs)
    check(result.returncode == 0,
          f"{' '.join(argv)} ended with {result.returncode}:\n{result.stdout}{result.stderr}")
    return result.stdout


def control_fields(deb):
    fields, name = {}, None
    for line in run("dpkg-deb", "--field", deb).splitlines():
        if line.startswith(" ") and name:
            fields[name] += "\n" + line
        else:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def depends_names(field):
    """Package names of a Depends-style field, each alternative group as a tuple."""
    return [tuple(re.match(r"\s*([a-z0-9.+-]+)", alt).group(1) for alt in group.split("|"))
            for group in field.split(",")]


def check_contents(deb, app_id):
    entries = {}
    for line in run("dpkg-deb", "--contents", deb).splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path.split(" -> ")[0]] = (mode, owner)
    for path, (mode, owner) in entries.items():
        check(owner == "root/root", f"{path} is owned by {owner}")
        check(path == "./" or path.startswith("./usr/"), f"{path} is outside /usr")
        if mode.startswith("d"):
            check(mode == "drwxr-xr-x", f"directory {path} has mode {mode}")
    files = {path: mode for path, (mode, _) in entries.items() if not mode.startswith("d")}
    doc = "./usr/share/doc/orvalo-presence/"
    expected = {
        "./usr/bin/orvalo-presence": "-rwxr-xr-x",
        "./usr/bin/orvalo-presence-engine": "-rwxr-xr-x",
        "./usr/share/dbus-1/services/app.orvalo.Presence.Engine.service": "-rw-r--r--",
        "./usr/lib/systemd/user/app.orvalo.Presence.Engine@.service": "-rw-r--r--",
        f"./usr/share/applications/{app_id}.desktop": "-rw-r--r--",
        f"./usr/share/metainfo/{app_id}.metainfo.xml": "-rw-r--r--",
        f"./usr/share/icons/hicolor/scalable/apps/{app_id}.svg": "-rw-r--r--",
        doc + "copyright": "-rw-r--r--",
        doc + "changelog.gz": "-rw-r--r--",
    }
    check(files == expected, f"package files:\n{files}\nexpected:\n{expected}")

    # No maintainer scripts: the desktop database and icon cache are refreshed by the triggers
    # of desktop-file-utils and hicolor-icon-theme, so removing the package leaves nothing behind.
    with tempfile.TemporaryDirectory() as control:
        run("dpkg-deb", "--control", deb, control)
        check(sorted(os.listdir(control)) == ["control", "md5sums"],
              f"control archive holds {sorted(os.listdir(control))}")


def check_control(deb, args):
    fields = control_fields(deb)
    arch = run("dpkg", "--print-architecture").strip()
    check(os.path.basename(deb) == f"orvalo-presence_{args.version}_{arch}.deb",
          f"file name {os.path.basename(deb)}")
    for name, value in (("Package", "orvalo-presence"), ("Version", args.version),
                        ("Architecture", arch), ("Section", "sound"), ("Priority", "optional"),
                        ("Recommends", "gnome-keyring | libkf5wallet-bin | keepassxc")):
        check(fields.get(name) == value, f"{name}: {fields.get(name)!r}, expected {value!r}")
    check(re.fullmatch(r"[^<>]+ <[^@\s]+@[^>\s]+>", fields.get("Maintainer", "")),
          f"Maintainer: {fields.get('Maintainer')!r}")
    check(fields.get("Homepage", "").startswith("https://"),
          f"Homepage: {fields.get('Homepage')!r}")
    summary, _, long_text = fields.get("Description", "").partition("\n")
    check(summary == "Publish Orvalo as a Discord Rich Presence activity" and long_text,
          f"Description: {fields.get('Description')!r}")

    depends = depends_names(fields.get("Depends", ""))
    # Found by dpkg-shlibdeps from the linked libraries, each with a minimum version.
    for library in ("libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4",
                    "libssl3", "libsecret-1-0", "libglib2.0-0"):
        check((library,) in depends, f"Depends lacks {library}: {fields.get('Depends')}")
        check(re.search(re.escape(library) + r" \(>= [^)]+\)", fields["Depends"]),
              f"Depends has no minimum version of {library}")
    # Loaded at run time, so no linker sees them.
    for package in ("glib-networking", "xdg-utils"):
        check((package,) in depends, f"Depends lacks {package}: {fields.get('Depends')}")


def check_desktop_entry(deb, args):
    with tempfile.TemporaryDirectory() as root:
        run("dpkg-deb", "--extract", deb, root)
        with open(os.path.join(root, f"usr/share/applications/{args.app_id}.desktop")) as f:
            entry = f.read().splitlines()
        binary = os.path.join(root, "usr/bin/orvalo-presence")
        sections = run("readelf", "--section-headers", "--wide", binary)
        engine_sections = run("readelf", "--section-headers", "--wide",
                              os.path.join(root, "usr/bin/orvalo-presence-engine"))
        with open(os.path.join(root, "usr/share/dbus-1/services/"
                                     "app.orvalo.Presence.Engine.service")) as f:
            service = f.read().splitlines()
        unit = check_user_unit(root)
    check(f"MimeType=x-scheme-handler/discord-{args.client_id};" in entry,
          f"the packaged entry does not register the scheme:\n{entry}")
    check("Exec=orvalo-presence %u" in entry, f"the packaged entry does not pass the URL:\n{entry}")
    # The launcher's actions: a private session for an hour, and Quit, which ends a running engine.
    def action(name):
        start = entry.index(f"[Desktop Action {name}]") if f"[Desktop Action {name}]" in entry else len(entry)
        return entry[start:start + 3]
    check("Actions=private-hour;quit;" in entry and
          action("private-hour") == ["[Desktop Action private-hour]", "Name=Private for an hour",
                                     "Exec=orvalo-presence --private=1h"],
          f"the packaged entry has no private-session action:\n{entry}")
    check(action("quit") == ["[Desktop Action quit]", "Name=Quit Orvalo Presence",
                             "Exec=orvalo-presence --quit"],
          f"the packaged entry has no Quit action:\n{entry}")
    check(".debug_info" not in sections and ".symtab" not in sections, "the binary is not stripped")
    check(".debug_info" not in engine_sections and ".symtab" not in engine_sections,
          "the engine is not stripped")
    # The session bus starts the installed engine by its name, for the window that asked.
    # Where a user manager runs, the bus hands the start to the user unit, which restarts it.
    check(service == ["[D-BUS Service]", "Name=app.orvalo.Presence.Engine",
                      "Exec=/usr/bin/orvalo-presence-engine --for-window",
                      "SystemdService=app.orvalo.Presence.Engine@window.service"],
          f"the packaged D-Bus service file:\n{service}")
    lines = [line for line in unit.splitlines() if line and not line.startswith("#")]
    check(lines == ["[Unit]", "Description=Orvalo Presence engine (%i)", "[Service]", "Type=dbus",
                    "BusName=app.orvalo.Presence.Engine",
                    "ExecStart=/usr/bin/orvalo-presence-engine --unit=%i",
                    "Restart=on-failure", "RestartSec=2"],
          f"the packaged user unit:\n{unit}")


def check_user_unit(root):
    """The user unit's text, after systemd's own check of both instances where it is installed.
    The check runs on a copy whose ExecStart names the extracted engine (it must exist)."""
    with open(os.path.join(root, "usr/lib/systemd/user/app.orvalo.Presence.Engine@.service")) as f:
        unit = f.read()
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        print("systemd-analyze is not installed: the user unit is checked by its text only")
        return unit
    with tempfile.TemporaryDirectory() as scratch:
        runtime = os.path.join(scratch, "runtime")
        os.mkdir(runtime, 0o700)
        copy = os.path.join(scratch, "app.orvalo.Presence.Engine@.service")
        with open(copy, "w") as f:
            f.write(unit.replace("/usr/bin/", os.path.join(root, "usr/bin/")))
        for instance in ("window", "background"):
            result = subprocess.run(
                [analyze, "verify", "--user", f"./app.orvalo.Presence.Engine@{instance}.service"],
                cwd=scratch, capture_output=True, text=True, timeout=60,
                env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
            check(result.returncode == 0 and not result.stderr.strip(),
                  f"systemd-analyze verify of the {instance} instance:\n{result.stderr}")
    return unit


def check_lintian(deb):
    result = subprocess.run(["lintian", "--tag-display-limit", "0", "--display-level", ">=warning",
                             deb], capture_output=True, text=True, timeout=300)
    print(result.stdout + result.stderr)
    # 1 means tags at its failing level were found; those are judged below.
    check(result.returncode in (0, 1), f"lintian could not run: {result.stderr}")
    problems = []
    for line in result.stdout.splitlines():
        match = re.match(r"([EW]): \S+: (\S+)", line)
        if match and match.group(2) not in KEPT_TAGS:
            problems.append(line)
    check(not problems, "lintian:\n" + "\n".join(problems))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True, help="CPackConfig.cmake of a built tree")
    parser.add_argument("--out", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--client-id", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.out, ignore_errors=True)
    try:
        run("cpack", "--config", args.config, "-B", args.out)
        debs = [name for name in os.listdir(args.out) if name.endswith(".deb")]
        check(len(debs) == 1, f"cpack made {debs}")
        deb = os.path.join(args.out, debs[0])
        check_control(deb, args)
        check_contents(deb, args.app_id)
        check_desktop_entry(deb, args)
        check_lintian(deb)
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    print(f"passed: {deb}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
