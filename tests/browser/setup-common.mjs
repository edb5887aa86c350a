// Pieces shared by the setup dialog's browser tests.

// Records the change requests (POST) that a page sends: path, body, headers.
export function recordPosts(page) {
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST') posts.push({ path: new URL(r.url()).pathname, body: r.postData(), headers: r.headers() });
  });
  return posts;
}

// The setup dialog's message in the sign-in form.
export const formMessage = (page) => page.locator('#suForm .su-msg');

// Closes a page view whose test asked for refusals: the browser logs each
// refused request as a console error (at a time of its own, and not always
// once per request), so lines for the given statuses are dropped; every other
// problem still fails the test.
export async function closeExpectingRefusals(view, statuses) {
  const refused = new RegExp(`^console: Failed to load resource: the server responded with a status of (${statuses.join('|')}) `);
  await view.page.waitForTimeout(100);
  const others = view.problems.filter((p) => !refused.test(p));
  view.problems.splice(0, view.problems.length, ...others);
  await view.close();
}
