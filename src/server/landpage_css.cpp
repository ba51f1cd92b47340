// The built-in style sheet of the landing page: two complete sheets, the second repeating the
// first and overriding it with endless animations.

#include "server/landpage.h"

namespace server {

// Two complete sheets in one string: the second repeats every rule of the first with the same
// selectors, so by cascade order it wins. It replaces the one-shot fade-ins of h1 and h2 with
// endless animations, widens the gradient to three stops at 200% size for gradientSwap, and makes
// cards, links and buttons move. The prefers-reduced-motion block must stay last, after every
// animation declaration, or it would not switch them off; the mobile media block is likewise
// repeated so it still follows the rules it shrinks.
const std::string_view kLandingPageCSS =
    R"css(/* tessellor, base sheet: a gradient page, translucent cards with a soft blur and
   button-like links; heading and subheading fade in once on load */
body {
	font-family: Arial, sans-serif;
	font-size: 18px;
	color: #ffffff;
	text-align: center;
	margin: 0;
	padding: 0;
	min-height: 100vh;
	display: flex;
	flex-direction: column;
	align-items: center;
	justify-content: center;
	background: linear-gradient(45deg, #6e7dff, #00b5e2);
}
h1 {
	font-size: 4.5em;
	font-weight: bold;
	margin: 0 0 20px;
	text-shadow: 2px 4px 8px rgba(0, 0, 0, 0.25);
	animation: fadeInDown 1s ease-out;
}
h2 {
	font-size: 1.6em;
	font-weight: normal;
	margin: 0 0 30px;
	text-shadow: 1px 2px 4px rgba(0, 0, 0, 0.2);
	animation: fadeInUp 1s ease-out;
}
ul {
	list-style: none;
	padding: 0;
	margin: 0 0 30px;
	width: 100%;
	display: flex;
	flex-direction: column;
	align-items: center;
}
ul li {
	background: rgba(255, 255, 255, 0.15);
	border-radius: 12px;
	margin: 10px 0;
	padding: 16px 24px;
	width: 90%;
	max-width: 600px;
	box-sizing: border-box;
	backdrop-filter: blur(10px);
	-webkit-backdrop-filter: blur(10px);
	box-shadow: 0 4px 16px rgba(0, 0, 0, 0.15);
	transition: transform 0.3s ease, box-shadow 0.3s ease;
}
ul li:hover {
	transform: translateY(-5px) scale(1.03);
	box-shadow: 0 8px 24px rgba(0, 0, 0, 0.25);
}
a {
	display: inline-block;
	color: #ffffff;
	font-weight: bold;
	text-decoration: none;
	padding: 10px 20px;
	border-radius: 8px;
	background: rgba(255, 255, 255, 0.2);
	transition: transform 0.3s ease, background 0.3s ease;
}
a:hover {
	transform: scale(1.1);
	background: rgba(255, 255, 255, 0.35);
}
p {
	font-size: 1em;
	margin: 10px 0;
}
p.version {
	color: #dddddd;
	font-size: 0.9em;
	margin-top: 20px;
}
button {
	font-size: 1em;
	font-weight: bold;
	color: #ffffff;
	background: rgba(255, 255, 255, 0.2);
	border: none;
	border-radius: 8px;
	padding: 10px 20px;
	cursor: pointer;
	transition: transform 0.3s ease, background 0.3s ease;
}
button:hover {
	transform: scale(1.1);
	background: rgba(255, 255, 255, 0.35);
}
html {
	height: 100%;
	-webkit-text-size-adjust: 100%;
}
a:active, button:active {
	transform: scale(0.98);
}
ul li:hover a {
	background: rgba(255, 255, 255, 0.3);
}
a:focus-visible, button:focus-visible {
	outline: 3px solid rgba(255, 255, 255, 0.8);
	outline-offset: 3px;
}
::selection {
	color: #00b5e2;
	background: #ffffff;
}
@keyframes fadeInDown {
	from { opacity: 0; transform: translateY(-30px); }
	to { opacity: 1; transform: translateY(0); }
}
@keyframes fadeInUp {
	from { opacity: 0; transform: translateY(30px); }
	to { opacity: 1; transform: translateY(0); }
}
@media (max-width: 768px) {
	h1 { font-size: 3.5em; }
	h2 { font-size: 1.3em; }
	ul li { width: 95%; padding: 12px 16px; }
	a { padding: 8px 16px; }
}
/* tessellor, motion sheet: repeats the rules above and overrides them where they differ.
   Its animations run endlessly: the gradient swaps its colours, the heading bounces,
   subheadings drift and fade, cards float, links and buttons pulse. */
body {
	font-family: Arial, sans-serif;
	font-size: 18px;
	color: #ffffff;
	text-align: center;
	margin: 0;
	padding: 0;
	min-height: 100vh;
	display: flex;
	flex-direction: column;
	align-items: center;
	justify-content: center;
	background: linear-gradient(45deg, #6e7dff, #00b5e2, #6e7dff);
	background-size: 200% 200%;
	animation: gradientSwap 8s ease-in-out infinite alternate;
}
h1 {
	font-size: 4.5em;
	font-weight: bold;
	margin: 0 0 20px;
	text-shadow: 2px 4px 8px rgba(0, 0, 0, 0.25);
	animation: bounce 3s ease-in-out infinite;
}
h2 {
	font-size: 1.6em;
	font-weight: normal;
	margin: 0 0 30px;
	text-shadow: 1px 2px 4px rgba(0, 0, 0, 0.2);
	animation: drift 2s ease-in-out infinite alternate;
}
ul {
	list-style: none;
	padding: 0;
	margin: 0 0 30px;
	width: 100%;
	display: flex;
	flex-direction: column;
	align-items: center;
}
ul li {
	background: rgba(255, 255, 255, 0.15);
	border-radius: 12px;
	margin: 10px 0;
	padding: 16px 24px;
	width: 90%;
	max-width: 600px;
	box-sizing: border-box;
	backdrop-filter: blur(10px);
	-webkit-backdrop-filter: blur(10px);
	box-shadow: 0 4px 16px rgba(0, 0, 0, 0.15);
	transition: transform 0.3s ease, box-shadow 0.3s ease;
	animation: float 5s ease-in-out infinite alternate;
}
ul li:hover {
	transform: translateY(-5px) scale(1.03);
	box-shadow: 0 8px 24px rgba(0, 0, 0, 0.25);
}
a {
	display: inline-block;
	color: #ffffff;
	font-weight: bold;
	text-decoration: none;
	padding: 10px 20px;
	border-radius: 8px;
	background: rgba(255, 255, 255, 0.2);
	transition: transform 0.3s ease, background 0.3s ease;
	animation: pulse 3s ease-in-out infinite;
}
a:hover {
	transform: scale(1.1);
	background: rgba(255, 255, 255, 0.35);
}
p {
	font-size: 1em;
	margin: 10px 0;
}
p.version {
	color: #dddddd;
	font-size: 0.9em;
	margin-top: 20px;
}
button {
	font-size: 1em;
	font-weight: bold;
	color: #ffffff;
	background: rgba(255, 255, 255, 0.2);
	border: none;
	border-radius: 8px;
	padding: 10px 20px;
	cursor: pointer;
	transition: transform 0.3s ease, background 0.3s ease;
	animation: pulse 4s ease-in-out infinite;
}
button:hover {
	transform: scale(1.1);
	background: rgba(255, 255, 255, 0.35);
}
html {
	height: 100%;
	-webkit-text-size-adjust: 100%;
}
a:active, button:active {
	transform: scale(0.98);
}
ul li:hover a {
	background: rgba(255, 255, 255, 0.3);
}
a:focus-visible, button:focus-visible {
	outline: 3px solid rgba(255, 255, 255, 0.8);
	outline-offset: 3px;
}
::selection {
	color: #00b5e2;
	background: #ffffff;
}
@keyframes gradientSwap {
	0% { background-position: 0% 50%; }
	100% { background-position: 100% 50%; }
}
@keyframes bounce {
	0%, 100% { transform: translateY(0); }
	50% { transform: translateY(-10px); }
}
@keyframes drift {
	from { opacity: 0.7; transform: translateY(-4px); }
	to { opacity: 1; transform: translateY(4px); }
}
@keyframes float {
	from { transform: translateY(0); }
	to { transform: translateY(-10px); }
}
@keyframes pulse {
	0%, 100% { transform: scale(1); }
	50% { transform: scale(1.05); }
}
@media (max-width: 768px) {
	h1 { font-size: 3.5em; }
	h2 { font-size: 1.3em; }
	ul li { width: 95%; padding: 12px 16px; }
	a { padding: 8px 16px; }
}
@media (prefers-reduced-motion: reduce) {
	body, h1, h2, ul li, a, button { animation: none; }
}
)css";

}  // namespace server
