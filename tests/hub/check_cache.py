#!/usr/bin/env python3
"""The hub's own Python client on a cache folder.

    check_cache.py lookup CACHE MODEL FILE...   prints {file: path or null} from try_to_load_from_cache
    check_cache.py fetch CACHE MODEL FILE...    downloads the files with hf_hub_download
"""
import json
import sys

from huggingface_hub import hf_hub_download, try_to_load_from_cache


def main():
    action, cache, model, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    if action == "lookup":
        found = {}
        for name in files:
            path = try_to_load_from_cache(model, name, cache_dir=cache)
            found[name] = path if isinstance(path, str) else None
        print(json.dumps(found))
    elif action == "fetch":
        for name in files:
            hf_hub_download(model, name, cache_dir=cache)
        print(json.dumps({"fetched": files}))
    else:
        sys.exit("unknown action " + action)


if __name__ == "__main__":
    main()
