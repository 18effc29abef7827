#!/usr/bin/env python3
"""The newcomer's browser for bench/newcomer.sh: opens a URL the app hands over and, on the
local platform's sign-in page, signs in with the demo account the way a person would (fills
the form, submits it, follows the redirect back to the app)."""
import html.parser
import json
import os
import sys
import time
import urllib.parse
import urllib.request


class SignInForm(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.action = None
        self.fields = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "form" and attrs.get("id") == "sign-in":
            self.action = attrs.get("action")
        elif tag == "input" and attrs.get("type") == "hidden":
            self.fields.append((attrs.get("name", ""), attrs.get("value", "")))


def main():
    url = sys.argv[1]
    log = os.environ.get("NEWCOMER_BROWSER_LOG")
    if log:
        with open(log, "a") as out:
            out.write(f"{time.monotonic():.3f} open {url.split('?')[0]}\n")
    page = urllib.request.urlopen(url, timeout=30).read().decode()
    form = SignInForm()
    form.feed(page)
    if form.action is None:
        return
    with open(os.path.join(os.environ["NEWCOMER_PLATFORM_DATA"], "settings.json")) as f:
        password = json.load(f)["demoPassword"]
    fields = form.fields + [("username", "ada"), ("password", password)]
    target = urllib.parse.urljoin(url, form.action)
    body = urllib.parse.urlencode(fields).encode()
    # The 302 back to the app's loopback listener is followed like a browser does.
    urllib.request.urlopen(urllib.request.Request(target, data=body), timeout=30).read()


if __name__ == "__main__":
    main()
