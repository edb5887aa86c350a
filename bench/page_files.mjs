// The dashboard's page files as a git revision had them, to measure an older
// page beside the built one in the same run.
import { execFileSync } from 'node:child_process';
import path from 'node:path';

// The page files of `rev`, by the path the server serves them at.
export function pageOf(rev) {
  const files = { '/': 'index.html', '/orbit.js': 'orbit.js', '/orbit-view.js': 'orbit-view.js', '/orbit.css': 'orbit.css' };
  const types = { html: 'text/html; charset=utf-8', js: 'text/javascript; charset=utf-8', css: 'text/css; charset=utf-8' };
  return Object.fromEntries(Object.entries(files).map(([at, name]) => [at, {
    type: types[path.extname(name).slice(1)],
    body: execFileSync('git', ['show', `${rev}:static/${name}`]),
  }]));
}

// A beforeGoto hook for openPage that serves `files` (from pageOf) in place
// of the built page, or nothing when there are none.
export function servePage(files) {
  return files && ((page) => page.route((url) => url.pathname in files, (route) => {
    const file = files[new URL(route.request().url()).pathname];
    return route.fulfill({ status: 200, contentType: file.type, body: file.body });
  }));
}
