"""A retrying HTTP client: every request of an httpx client runs under the policy of its
host (retries on 5xx, 429 and connection errors, honouring Retry-After; a breaker).

    python examples/retrying_client.py URL [URL...]
"""

import sys

import httpx

import vorn


def main(urls: list[str]) -> None:
    hosts = {httpx.URL(url).host for url in urls}
    vorn.configure({"target": {host: {
        "retry": {"attempts": 4, "schedule": "exp(100ms, x2, max 2s, jitter)"},
        "breaker": {"failures": 5, "cooldown": "30s"},
        "timeout": "10s",
    } for host in hosts}}, journal=None)

    with httpx.Client(transport=vorn.httpx.Transport(), timeout=10) as client:
        for url in urls:
            try:
                response = client.get(url)
            except vorn.CallError as exc:  # connection failures, timeouts, an open breaker
                print(f"{url}: failed: {exc.code} {exc.error_class}")
                continue
            print(f"{url}: {response.status_code} {response.text[:60]}")
    for host, metrics in vorn.core().report()["targets"].items():
        print(f"{host}: {metrics['calls']} calls, {metrics['retries']} retries")


if __name__ == "__main__":
    main(sys.argv[1:])
