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
